// The configuration test (-t): what a start reads and prints, and what a
// start would find only later, without opening an endpoint.
#pragma once

namespace halbek {

// Reads halbek.ini and the MIME table beside the program as a start does,
// loads the filters, then checks every document root, the error-page
// directory, every access log and every certificate. The working directory
// and serverRoot must be set. Prints a last line: the configuration is fine,
// or how many messages were printed. Returns the exit status: 0 or 1.
int TestConfiguration();

}  // namespace halbek
