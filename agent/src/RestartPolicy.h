// When a dying local engine is started again: always the first time, and
// again only when more than 30 000 ms have passed since the last restart.
#pragma once

#include <QElapsedTimer>

#include <cstdint>
#include <functional>
#include <memory>

namespace orv {

class RestartPolicy {
 public:
  static constexpr std::int64_t kMinimumLifetimeMs = 30000;

  // The monotonic clock in production; tests pass their own, in milliseconds.
  RestartPolicy() : RestartPolicy(monotonicClock()) {}
  explicit RestartPolicy(std::function<std::int64_t()> clock) : clock_(std::move(clock)) {}

  // True when a restart may happen now; it then counts as done.
  bool tryRestart() {
    const std::int64_t now = clock_();
    if (hasRestarted_ && now - last_ <= kMinimumLifetimeMs) return false;
    hasRestarted_ = true;
    last_ = now;
    return true;
  }

 private:
  static std::function<std::int64_t()> monotonicClock() {
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    return [timer] { return timer->elapsed(); };
  }

  std::function<std::int64_t()> clock_;
  bool hasRestarted_ = false;
  std::int64_t last_ = 0;
};

}  // namespace orv
