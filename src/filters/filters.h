// Filter libraries named with AddFilter, loaded at start-up.
#pragma once

#include "config/config.h"

namespace halbek {

// Loads them in order, up to the first that fails. 0, or -1 after a failure.
int LoadFilters(ServerConfig& config = serverConfig);
// 1 when loaded and initialised, 0 on any failure.
int LoadFilter(FilterEntry& entry);

}  // namespace halbek
