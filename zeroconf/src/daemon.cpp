#include "zeroconf/daemon.h"

#include "bonjour_client.h"

#include <dns_sd.h>

namespace zeroconf {

namespace {

#if defined(__APPLE__)
constexpr const char* kDaemon = "mDNSResponder";
#else
constexpr const char* kDaemon = "avahi-daemon";
#endif

thread_local int t_last_error = 0;

void ignore_reply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*,
                  const char*, const char*, void*) {}

std::string error_name(int error) {
  switch (error) {
    case kDNSServiceErr_ServiceNotRunning: return "kDNSServiceErr_ServiceNotRunning";
    case kDNSServiceErr_Timeout: return "kDNSServiceErr_Timeout";
    case kDNSServiceErr_Refused: return "kDNSServiceErr_Refused";
    case kDNSServiceErr_NoMemory: return "kDNSServiceErr_NoMemory";
    default: return "error";
  }
}

}  // namespace

void set_last_error(int error) { t_last_error = error; }

int last_error() { return t_last_error; }

std::string daemon_problem(int error) {
  if (error == kDNSServiceErr_NoError) return {};
  const std::string code = "(" + error_name(error) + ", " + std::to_string(error) + ")";
  if (error == kDNSServiceErr_ServiceNotRunning)
    return "no DNS-SD daemon runs " + code + ": start " + kDaemon;
  // There, but silent: starting another would not help.
  if (error == kDNSServiceErr_Timeout)
    return std::string(kDaemon) + " runs but does not answer " + code +
           ": it is stopped, stuck or still starting; restart " + kDaemon + " if it stays so";
  return "DNS-SD refuses to work " + code + ": check that " + kDaemon + " runs";
}

bool silent_daemon(int error) { return error == kDNSServiceErr_Timeout; }

std::string daemon_problem() {
  // A browse is the cheapest operation that needs the daemon; released at once.
  DNSServiceRef probe = nullptr;
  const DNSServiceErrorType error =
      DNSServiceBrowse(&probe, 0, 0, "_http._tcp", nullptr, &ignore_reply, nullptr);
  if (error == kDNSServiceErr_NoError) DNSServiceRefDeallocate(probe);
  return daemon_problem(error);
}

when_daemon_answers::when_daemon_answers(std::function<bool()> start,
                                         std::chrono::milliseconds interval)
    : thread_(&when_daemon_answers::run, this, std::move(start), interval) {}

when_daemon_answers::~when_daemon_answers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  thread_.join();
}

void when_daemon_answers::run(std::function<bool()> start, std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_cv_.wait_for(lock, interval, [&] { return stop_; })) {
    lock.unlock();
    bool done = false;
    if (daemon_problem().empty()) {
      const int refusal = start() ? kDNSServiceErr_NoError : last_error();
      done = refusal != kDNSServiceErr_Timeout && refusal != kDNSServiceErr_ServiceNotRunning;
    }
    lock.lock();
    if (done) return;
  }
}

}  // namespace zeroconf
