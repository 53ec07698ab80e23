// Changing a running server: its configuration (reload) and its log files
// (reopen, for rotation), with no client refused and no request cut.
#pragma once

#include "config/config.h"
#include "http/connection.h"

namespace halbek {

// Reload and reopen are for a server that serves: the programs allow them once
// their start-up has opened the endpoints. The service ignores them before
// (its manager asks only once it is ready); the console waits for that moment.
void AllowChanges();
bool ChangesAllowed();
void WaitUntilChangesAllowed();

// Gives a connection accepted on endpoint the current configuration and the
// block of it that the endpoint serves (endpoint is only compared, never
// read: it may be gone). false when no block of it does (a
// reload is dropping the endpoint): the connection is then closed unanswered.
bool AdoptConnection(Connection& connection, const ServerBlock* endpoint);
// Between requests: moves a connection to the current configuration when a
// reload has replaced its own. One whose endpoint the reload dropped keeps
// its configuration for one more request, then closes.
void FollowCurrentConfig(Connection& connection);

// Opens every access log of the current configuration again by name: a moved
// file keeps what was written, a new one takes what follows. Prints a line.
// Returns how many could not be opened (those keep their old file).
int ReopenLogs();

// Reads halbek.ini and the MIME table again, as a start does, and switches to
// them: endpoints in both stay open, new ones open, dropped ones close; new
// requests use the new configuration, those under way finish under theirs.
// A configuration that would serve nothing is not taken: the running one
// stays. Filter libraries are not loaded again. Prints a line saying which.
// true when switched.
bool ReloadConfiguration();

}  // namespace halbek
