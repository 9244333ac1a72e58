// Why DNS-SD cannot be used, for a person to read: operations only come
// back empty (and log a code), which tells nobody what to do about it.
#pragma once
#include <string>

namespace zeroconf {

// The kDNSServiceErr_... code with which DNS-SD refused this thread's last
// client operation (browse, browse_hostname, register_service); 0 when it
// started, or when it failed for another reason. Read right after an empty
// handle, it says why without asking the daemon again.
int last_error();

// The error in words, with what to do: empty for 0; e.g. "no DNS-SD daemon
// runs (kDNSServiceErr_ServiceNotRunning, -65563): start avahi-daemon", or
// for a daemon that runs but gave no answer in time
// (kDNSServiceErr_Timeout) "avahi-daemon runs but does not answer ...".
std::string daemon_problem(int error);

// Asks the daemon (a browse, released at once) and says what it found the
// same way; empty while the daemon answers.
std::string daemon_problem();

}  // namespace zeroconf
