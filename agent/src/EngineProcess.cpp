#include "EngineProcess.h"

#include "rvlog/rvlog.h"

#include <QProcess>

#include <sys/types.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace orv {

EngineProcess::EngineProcess(DiedCallback onDied, std::chrono::milliseconds checkInterval)
    : onDied_(std::move(onDied)), interval_(checkInterval) {}

EngineProcess::~EngineProcess() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stop_ = true;
  }
  stopSignal_.notify_all();
  if (watchdog_ && watchdog_->joinable()) watchdog_->join();
}

bool EngineProcess::isAlive(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return signalReaches(static_cast<pid_t>(pid));
}

bool EngineProcess::signalReaches(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  if (pid <= 0) return true;  // a process group: no one process to look at
  // The child runs detached; where nobody reaps orphans it lingers as a
  // zombie, which still takes signal 0.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

EngineProcess::StartResult EngineProcess::start(const QString& program,
                                                const QStringList& arguments) {
  if (watchdogRunning_.load() && isAlive(pid_.load())) {
    RV_LOG(RV_LOG_WARNING, "Engine process is already running\n");
    return StartResult::AlreadyRunning;
  }

  qint64 child = 0;
  const bool started = QProcess::startDetached(program, arguments, QString(), &child);
  if (!started || child <= 0) {
    RV_LOG(RV_LOG_ERROR, "Failed to create engine process\n");
    return StartResult::Failed;
  }
  RV_LOG(RV_LOG_INFO, "Engine process has started\n");

  // The previous child is dead. Its watchdog has reported that already, or
  // is still asleep: wake it so the join below never waits out its interval.
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    generation = ++generation_;
  }
  stopSignal_.notify_all();
  if (watchdog_ && watchdog_->joinable()) watchdog_->join();
  pid_ = child;
  watchdogRunning_ = true;
  watchdog_ = std::make_unique<std::thread>(&EngineProcess::watch, this, generation);
  return StartResult::Started;
}

void EngineProcess::watch(std::uint64_t generation) {
  for (;;) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    if (stopSignal_.wait_for(lock, interval_, [&] { return stop_ || generation_ != generation; })) {
      watchdogRunning_ = false;
      return;
    }
    lock.unlock();
    if (!isAlive(pid_.load())) break;
  }
  pid_ = 0;
  RV_LOG(RV_LOG_INFO, "Engine process died\n");
  watchdogRunning_ = false;
  if (onDied_) onDied_();
}

}  // namespace orv
