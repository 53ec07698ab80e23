// Directory listing pages.
#pragma once

#include "content/routing.h"

namespace halbek {

// Sends the HTML index of the directory that holds mappedPath (the part after
// its last '/' is replaced) and marks the connection to close.
void SendDirectoryListing(Connection& connection, MappedPath& mappedPath);

}  // namespace halbek
