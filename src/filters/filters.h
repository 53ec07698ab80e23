// Filter libraries named with AddFilter, loaded at start-up.
#pragma once

#include "config/config.h"

namespace halbek {

void LoadFilters(ServerConfig& config = serverConfig);
// 1 when loaded and initialised, 0 on any failure.
int LoadFilter(FilterEntry& entry);

}  // namespace halbek
