// Shared by file.cpp and directory.cpp: attributes as Windows reports them.
#pragma once

#include "platform/file.h"
#include "platform/win32/wide.h"

namespace halbek {

void FillAttributes(DWORD fileAttributes, const FILETIME& lastWrite, DWORD sizeHigh, DWORD sizeLow,
                    FileAttributes& attributes);

}  // namespace halbek
