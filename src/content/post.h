// POST requests.
#pragma once

#include "http/connection.h"

namespace halbek {

// Hands the request to its CGI program, which receives the body as it
// arrives; a POST that no program takes is refused with its body unread (the
// connection then ends, unless the whole body came with the head). The result of RunCgi, or -1 with status set.
int HandlePost(Connection& connection);

}  // namespace halbek
