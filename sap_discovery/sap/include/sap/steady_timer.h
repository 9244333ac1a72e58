// A periodic timer on an I/O context whose ticks do not drift, with an
// optional check that reports callbacks outlasting the period.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>

namespace boost_helper {

class steady_timer {
 public:
  steady_timer(boost::asio::io_context& io, long long period_ms, std::string name,
               bool check_overrun);
  ~steady_timer();
  steady_timer(const steady_timer&) = delete;
  steady_timer& operator=(const steady_timer&) = delete;

  // (Re)starts the ticks; the callback runs on the I/O thread. What it
  // throws is printed and the timer goes on.
  void start(std::function<void()> callback);
  // Cancels the wait and waits (5 s at most) until the I/O thread has seen
  // it; meant for a thread other than the I/O thread.
  void stop();

 private:
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace boost_helper
