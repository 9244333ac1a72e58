// A thread with a stack of a chosen size. std::thread always takes the
// system's default (8 MiB reserved per thread on Linux), and a plug-in that
// runs one thread per device should reserve what its threads need.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

namespace Keystrand {

class SizedThread {
 public:
  SizedThread() = default;
  // Throws std::system_error (resource_unavailable_try_again and the like)
  // when the thread cannot be started, as std::thread does.
  SizedThread(std::size_t stackSize, std::function<void()> body) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes))
      throw std::system_error(error, std::generic_category(), "pthread_attr_init");
    int error = pthread_attr_setstacksize(&attributes, stackSize);
    auto start = std::make_unique<std::function<void()>>(std::move(body));
    if (!error) error = pthread_create(&thread_, &attributes, &SizedThread::run, start.get());
    pthread_attr_destroy(&attributes);
    if (error) throw std::system_error(error, std::generic_category(), "pthread_create");
    start.release();
    joinable_ = true;
  }
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;
  SizedThread& operator=(SizedThread&& other) noexcept {
    thread_ = other.thread_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
    return *this;
  }

  bool joinable() const { return joinable_; }
  void join() {
    if (!joinable_) return;
    pthread_join(thread_, nullptr);
    joinable_ = false;
  }

 private:
  static void* run(void* start) {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(start));
    (*body)();
    return nullptr;
  }

  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace Keystrand
