// POST requests.
#pragma once

#include "http/connection.h"

namespace halbek {

// Reads the rest of the body and hands the request to its CGI program. The
// result of RunCgi, or -1 with status set.
int HandlePost(Connection& connection);

}  // namespace halbek
