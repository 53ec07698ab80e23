// Shared by file.cpp and directory.cpp: attributes from a stat record.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "platform/file.h"

namespace halbek {

// ownName: the entry's own name (decides "hidden"); empty when unknown.
void FillAttributes(const struct stat& status, std::string_view ownName,
                    FileAttributes& attributes);

}  // namespace halbek
