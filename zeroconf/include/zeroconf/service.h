// Registering a DNS-SD service: the handle and its states.
#pragma once

#include <functional>

namespace zeroconf {

// A registration; releasing the last pointer withdraws it.
class service {
 public:
  enum state { initial = 0, failed = 1, name_collision = 2, registered = 3 };
  using state_callback = std::function<void(state)>;

  explicit service(state_callback callback) : callback_(std::move(callback)) {}
  virtual ~service() = default;

 protected:
  state state_ = initial;
  state_callback callback_;
};

}  // namespace zeroconf
