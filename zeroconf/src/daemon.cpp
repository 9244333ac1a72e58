#include "zeroconf/daemon.h"

#include <dns_sd.h>

namespace zeroconf {

namespace {

#if defined(__APPLE__)
constexpr const char* kDaemon = "mDNSResponder";
#else
constexpr const char* kDaemon = "avahi-daemon";
#endif

void ignore_reply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*,
                  const char*, const char*, void*) {}

std::string error_name(DNSServiceErrorType error) {
  switch (error) {
    case kDNSServiceErr_ServiceNotRunning: return "kDNSServiceErr_ServiceNotRunning";
    case kDNSServiceErr_Refused: return "kDNSServiceErr_Refused";
    case kDNSServiceErr_NoMemory: return "kDNSServiceErr_NoMemory";
    default: return "error";
  }
}

}  // namespace

std::string daemon_problem() {
  // A browse is the cheapest operation that needs the daemon; released at once.
  DNSServiceRef probe = nullptr;
  const DNSServiceErrorType error =
      DNSServiceBrowse(&probe, 0, 0, "_http._tcp", nullptr, &ignore_reply, nullptr);
  if (error == kDNSServiceErr_NoError) {
    DNSServiceRefDeallocate(probe);
    return {};
  }
  const std::string code = "(" + error_name(error) + ", " + std::to_string(error) + ")";
  if (error == kDNSServiceErr_ServiceNotRunning)
    return "no DNS-SD daemon answers " + code + ": start " + kDaemon;
  return "DNS-SD refuses to work " + code + ": check that " + kDaemon + " runs";
}

}  // namespace zeroconf
