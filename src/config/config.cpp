#include "config/config.h"

namespace halbek {

ServerConfig serverConfig;

}  // namespace halbek
