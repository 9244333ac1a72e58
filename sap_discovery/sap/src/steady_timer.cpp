#include "sap/steady_timer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace boost_helper {

namespace {
constexpr int kStopTries = 500;
constexpr auto kStopPoll = std::chrono::milliseconds(10);
}  // namespace

// Everything a pending wait touches lives here, shared with the wait's
// handler, so the handler stays safe even if the owner is already gone.
struct steady_timer::state : std::enable_shared_from_this<steady_timer::state> {
  state(boost::asio::io_context& io, long long period_ms, std::string timer_name, bool check)
      : period(std::chrono::milliseconds(period_ms)),
        timer(io),
        name(std::move(timer_name)),
        check_overrun(check) {}

  void reset(bool first) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stop_requested) {
      stopped = true;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    bool overrun = false;
    if (!first && check_overrun) {
      const auto late =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - timer.expiry()).count();
      if (late > std::chrono::duration_cast<std::chrono::milliseconds>(period).count()) {
        std::printf("[%s] timer callback takes too long time %llu [ms]; restart timer from now\n",
                    name.c_str(), static_cast<unsigned long long>(late));
        std::fflush(stdout);
        overrun = true;
      }
    }
    timer.expires_at(first || overrun ? now + period : timer.expiry() + period);
    auto self = shared_from_this();
    timer.async_wait([self](const boost::system::error_code& error) { self->on_timeout(error); });
  }

  void on_timeout(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || stop_requested) {
      stopped = true;
      return;
    }
    try {
      if (callback) callback();
    } catch (const boost::exception& e) {
      std::printf("[Timer: %s] runtime error: %s\n", name.c_str(),
                  boost::diagnostic_information(e).c_str());
    } catch (const std::runtime_error& e) {
      std::printf("[Timer: %s] runtime error: %s\n", name.c_str(), e.what());
    } catch (const std::exception& e) {
      std::printf("[Timer: %s] exception: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::printf("[Timer: %s] unknown exception\n", name.c_str());
    }
    std::fflush(stdout);
    reset(false);
  }

  const std::chrono::steady_clock::duration period;
  boost::asio::steady_timer timer;
  std::function<void()> callback;
  std::atomic<bool> stopped{true};
  std::atomic<bool> stop_requested{true};
  const std::string name;
  const bool check_overrun;
  // Guards the asio timer: stop runs on another thread than the ticks.
  std::mutex mutex;
};

steady_timer::steady_timer(boost::asio::io_context& io, long long period_ms, std::string name,
                           bool check_overrun)
    : state_(std::make_shared<state>(io, period_ms, std::move(name), check_overrun)) {}

steady_timer::~steady_timer() {
  try {
    stop();
  } catch (const std::exception& e) {
    std::printf("[%s] timer stop failed: %s\n", state_->name.c_str(), e.what());
  } catch (...) {
    std::printf("[%s] timer stop failed\n", state_->name.c_str());
  }
}

void steady_timer::start(std::function<void()> callback) {
  stop();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->callback = std::move(callback);
    state_->stopped = false;
    state_->stop_requested = false;
  }
  state_->reset(true);
}

void steady_timer::stop() {
  if (state_->stopped) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop_requested = true;
    state_->timer.cancel();
  }
  for (int i = 0; i < kStopTries && !state_->stopped; ++i) std::this_thread::sleep_for(kStopPoll);
  if (!state_->stopped) {
    std::printf("[%s] timer never terminates\n", state_->name.c_str());
    std::fflush(stdout);
  }
}

}  // namespace boost_helper
