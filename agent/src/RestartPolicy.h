// When a dying local engine is started again: always the first time, and
// again only when more than 30 000 ms have passed since the last restart.
#pragma once

#include <QElapsedTimer>

#include <cstdint>
#include <functional>

namespace orv {

class RestartPolicy {
 public:
  static constexpr std::int64_t kMinimumLifetimeMs = 30000;

  RestartPolicy() = default;
  // Tests pass a clock in milliseconds.
  explicit RestartPolicy(std::function<std::int64_t()> clock) : clock_(std::move(clock)) {}

  // True when a restart may happen now; it then counts as done.
  bool tryRestart() {
    const std::int64_t now = clock_ ? clock_() : 0;
    const bool first = clock_ ? !hasRestarted_ : !timer_.isValid();
    const std::int64_t elapsed = clock_ ? now - last_ : (timer_.isValid() ? timer_.elapsed() : 0);
    if (!first && elapsed <= kMinimumLifetimeMs) return false;
    hasRestarted_ = true;
    last_ = now;
    if (!clock_) timer_.start();
    return true;
  }

 private:
  std::function<std::int64_t()> clock_;
  QElapsedTimer timer_;
  bool hasRestarted_ = false;
  std::int64_t last_ = 0;
};

}  // namespace orv
