// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orv::testing {

using namespace std::chrono_literals;

// Repeats probe until it holds or patience runs out; between probes runs
// `between` (a short sleep unless the caller pumps an event loop instead).
// The probe gets one last look after the deadline, so a slow machine's late
// success still counts.
inline bool eventually(
    const std::function<bool()>& probe, std::chrono::milliseconds patience = 10s,
    const std::function<void()>& between = [] { std::this_thread::sleep_for(20ms); }) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    between();
  }
  return probe();
}

}  // namespace orv::testing
