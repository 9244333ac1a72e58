// Why DNS-SD cannot be used, for a person to read: operations only come
// back empty (and log a code), which tells nobody what to do about it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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

// True for the refusal of a daemon that runs but does not answer
// (kDNSServiceErr_Timeout): it may answer any moment, so the operation is
// worth starting again then (when_daemon_answers) rather than only when its
// process is started again.
bool silent_daemon(int error);

// Starts an operation once the daemon answers. A thread of its own asks the
// daemon every `interval` (daemon_problem(), which logs nothing) and, once
// it answers, calls `start` there. It stops when `start` returns true, when
// `start` is refused for a reason other than the daemon (last_error() on
// that thread; a daemon that is silent or gone, as while it is restarted,
// is waited for), or when the object goes, which waits for a call under
// way. While the daemon does not answer, each ask is refused at once.
class when_daemon_answers {
 public:
  explicit when_daemon_answers(std::function<bool()> start,
                               std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~when_daemon_answers();
  when_daemon_answers(const when_daemon_answers&) = delete;
  when_daemon_answers& operator=(const when_daemon_answers&) = delete;

 private:
  void run(std::function<bool()> start, std::chrono::milliseconds interval);

  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zeroconf
