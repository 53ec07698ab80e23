// A filter library that lacks GetFilterVersion.
#include <cstdlib>

#include "filters/filter_api.h"

FILTER_EXPORT std::uint32_t FILTER_CALL HttpFilterProc(void*, std::uint32_t, void*) { std::abort(); }
