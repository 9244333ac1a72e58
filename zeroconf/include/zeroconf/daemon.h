// Why DNS-SD cannot be used, for a person to read: operations only come
// back empty (and log a code), which tells nobody what to do about it.
#pragma once
#include <string>

namespace zeroconf {

// Empty while the system's DNS-SD daemon answers; else the error it gave
// and what to do, e.g. "no DNS-SD daemon answers
// (kDNSServiceErr_ServiceNotRunning, -65563): start avahi-daemon".
std::string daemon_problem();

}  // namespace zeroconf
