// The local engine child process and its watchdog thread. The agent owns one
// and calls start() under its own mutex; the watchdog checks the child every
// 3 s and reports its death once through the callback (on its own thread).
#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orv {

class EngineProcess {
 public:
  using DiedCallback = std::function<void()>;

  explicit EngineProcess(DiedCallback onDied,
                         std::chrono::milliseconds checkInterval = std::chrono::seconds(3));
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  enum class StartResult { Started, Failed, AlreadyRunning };

  // Starts program detached with the arguments and a new watchdog.
  // A start while the previous child still lives is refused: waiting for its
  // watchdog would block the caller (and the caller's lock) for as long as
  // that child runs. A failed start leaves no pid and starts no watchdog.
  StartResult start(const QString& program, const QStringList& arguments);

  // A watchdog was ever started (it stays, ended, after the child died).
  bool hasWatchdog() const { return watchdog_ != nullptr; }
  std::int64_t pid() const { return pid_.load(); }

  // The watchdog's probe: a signal 0 can be delivered to pid, and it is not
  // a zombie (dead but not yet reaped). Ids below 1 address process groups
  // and count as dead, as do ids beyond a pid's range.
  static bool isAlive(std::int64_t pid);
  // A signal 0 reaches pid as it is (0 and negative ids address process
  // groups), and a single process reached is not a zombie.
  static bool signalReaches(pid_t pid);

 private:
  void watch(std::uint64_t generation);

  DiedCallback onDied_;
  const std::chrono::milliseconds interval_;
  std::atomic<std::int64_t> pid_{0};
  std::unique_ptr<std::thread> watchdog_;
  std::atomic<bool> watchdogRunning_{false};

  std::mutex stopMutex_;
  std::condition_variable stopSignal_;
  bool stop_ = false;
  // Bumped when a new child replaces one whose death is not reported yet:
  // the old watchdog then leaves at once and quietly.
  std::uint64_t generation_ = 0;
};

}  // namespace orv
