// The TLS library's own start, before anything else of it runs.
#pragma once

namespace halbek {

// Starts the TLS library. Where the system keeps no configuration of it that
// only administrators can write (Windows), it reads no configuration file at
// all, whatever the environment names: a file planted where the library looks
// could make the server load a library of anyone's choosing. Call it first,
// before any other TLS call. 0, or 1 when the library cannot start.
int InitTlsLibrary();

}  // namespace halbek
