// Static file delivery.
#pragma once

#include "content/routing.h"

namespace halbek {

// Sends the file at mappedPath (or its directory's listing). 1, or -1 with
// status 404. opened, when given and open, is that file, opened by the mapping.
int SendStaticFile(Connection& connection, MappedPath& mappedPath, File* opened = nullptr);

}  // namespace halbek
