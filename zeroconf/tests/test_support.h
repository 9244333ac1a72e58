// Helpers for the tests that talk to the test network's avahi-daemon:
// Avahi's own tools as the independent peer, and a wait on conditions.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zc_test {

// Upper bound for anything the daemon has to do; not a speed goal.
constexpr std::chrono::seconds kPatience{20};

inline bool have_avahi() { return std::getenv("ORV_AVAHI") != nullptr; }

#define ZC_REQUIRE_AVAHI()                                                  \
  do {                                                                      \
    if (!zc_test::have_avahi()) GTEST_SKIP() << "no avahi-daemon (ORV_AVAHI)"; \
  } while (0)

// A child process, stopped with SIGTERM when the object goes.
class process {
 public:
  explicit process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~process() { stop(); }
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// avahi-publish -s [--subtype=...] NAME TYPE PORT TXT...
inline std::vector<std::string> publish_args(const std::string& name, const std::string& type,
                                             int port, const std::vector<std::string>& subtypes,
                                             const std::vector<std::string>& txt) {
  std::vector<std::string> argv{"avahi-publish", "-s"};
  for (const auto& s : subtypes) argv.push_back("--subtype=" + s + "._sub." + type);
  argv.push_back(name);
  argv.push_back(type);
  argv.push_back(std::to_string(port));
  for (const auto& t : txt) argv.push_back(t);
  return argv;
}

// Standard output of a shell command.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Repeats probe until it holds or patience runs out.
inline bool eventually(const std::function<bool()>& probe,
                       std::chrono::milliseconds patience = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A list of events filled on another thread, with a wait on its contents.
template <typename T>
class event_log {
 public:
  void add(T event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  std::vector<T> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits until some event satisfies pred and returns it.
  bool wait_for(const std::function<bool(const T&)>& pred, T* found = nullptr,
                std::chrono::milliseconds patience = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool ok = cv_.wait_for(lock, patience, [&] {
      for (const auto& e : events_)
        if (pred(e)) {
          if (found) *found = e;
          return true;
        }
      return false;
    });
    return ok;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> events_;
};

}  // namespace zc_test
