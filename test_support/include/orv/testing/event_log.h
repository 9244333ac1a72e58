// Events that another thread reports (callbacks of a browser, a plug-in, a
// watchdog), kept in arrival order, and waits on them with a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace orv::testing {

template <typename T>
class EventLog {
 public:
  using Predicate = std::function<bool(const T&)>;
  static constexpr std::chrono::milliseconds kPatience{20000};

  // From any thread.
  void add(T event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
    }
    arrived_.notify_all();
  }

  // A C callback (context, text) that adds the text; context is the log.
  // For logs of texts.
  static void addText(void* context, const char* text) {
    static_cast<EventLog*>(context)->add(T(text));
  }

  // Every event so far, oldest first.
  std::vector<T> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  // The events so far that satisfy pred.
  std::vector<T> matching(const Predicate& pred) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return matchingLocked(pred);
  }

  // Waits until at least count events satisfy pred; those that do (fewer
  // when patience runs out first).
  std::vector<T> waitForMatching(const Predicate& pred, std::size_t count = 1,
                                 std::chrono::milliseconds patience = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<T> found;
    arrived_.wait_for(lock, patience, [&] {
      found = matchingLocked(pred);
      return found.size() >= count;
    });
    return found;
  }

  // Waits until some event satisfies pred; true when one does in time, and
  // then *found is the first such event.
  bool waitFor(const Predicate& pred, T* found = nullptr,
               std::chrono::milliseconds patience = kPatience) {
    const std::vector<T> matches = waitForMatching(pred, 1, patience);
    if (matches.empty()) return false;
    if (found) *found = matches.front();
    return true;
  }

  // Waits until at least count events came in all.
  bool waitForCount(std::size_t count, std::chrono::milliseconds patience = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, patience, [&] { return events_.size() >= count; });
  }

  // The oldest event that next has not handed out yet, once there is one;
  // nothing when none comes in time.
  std::optional<T> next(std::chrono::milliseconds patience = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, patience, [&] { return taken_ < events_.size(); }))
      return std::nullopt;
    return events_[taken_++];
  }

  // How many events next has not handed out yet.
  std::size_t pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size() - taken_;
  }

 private:
  std::vector<T> matchingLocked(const Predicate& pred) const {
    std::vector<T> found;
    for (const T& event : events_)
      if (pred(event)) found.push_back(event);
    return found;
  }

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<T> events_;
  std::size_t taken_ = 0;
};

}  // namespace orv::testing
