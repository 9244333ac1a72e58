// One UDP socket joined to a multicast group on one interface, with one
// receive always pending on the owner's I/O context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/signal.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace sap {
namespace multicast {

// Decrements a pending-operation counter under its mutex when it goes.
class CAutoDecrementAtDestroy {
 public:
  CAutoDecrementAtDestroy(std::recursive_mutex& mutex, std::atomic<int>& counter)
      : mutex_(mutex), counter_(counter) {}
  ~CAutoDecrementAtDestroy() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    --counter_;
  }
  CAutoDecrementAtDestroy(const CAutoDecrementAtDestroy&) = delete;
  CAutoDecrementAtDestroy& operator=(const CAutoDecrementAtDestroy&) = delete;

 private:
  std::recursive_mutex& mutex_;
  std::atomic<int>& counter_;
};

class receiver : public std::enable_shared_from_this<receiver> {
 public:
  static constexpr std::size_t buffer_size = 1024;

  using error_signal = boost::signals2::signal<void(const boost::system::error_code&)>;
  using message_signal =
      boost::signals2::signal<void(const boost::asio::ip::udp::endpoint&, const std::string&)>;

  // listen_address is not used (the socket binds the wildcard address).
  // A set-up failure prints one line and leaves the receiver silent.
  receiver(const std::string& listen_address, const std::string& group, int port,
           const std::string& interface_address, std::shared_ptr<boost::asio::io_context> io);
  virtual ~receiver();
  receiver(const receiver&) = delete;
  receiver& operator=(const receiver&) = delete;

  // Starts receiving when the socket is set up; answers whether it is.
  bool start();
  // Closes the socket and waits (about 3 s at most) for the pending receive.
  void stop();

  const std::shared_ptr<boost::asio::io_context>& service() const { return io_; }
  bool ok() const { return ok_; }
  int pending() const { return pending_; }
  // The port the socket is bound to (useful when it was given as 0).
  unsigned short local_port() const;

  error_signal& on_error() { return error_signal_; }
  message_signal& on_message() { return message_signal_; }

 protected:
  // Completion of one receive, as the I/O context runs it. Tests reach it to
  // play errors that a socket cannot be made to produce at will; they count
  // the completion as pending first, as start_receive does.
  void handle_receive(const boost::system::error_code& error, std::size_t bytes);
  void count_pending() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++pending_;
  }
  boost::asio::ip::udp::socket& socket() { return socket_; }

 private:
  void start_receive();
  void retry_later();

  error_signal error_signal_;
  message_signal message_signal_;
  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint listen_endpoint_;
  boost::asio::ip::udp::endpoint sender_endpoint_;
  std::array<char, buffer_size> buffer_{};
  std::atomic<bool> ok_{false};
  // Guards the socket against a stop from another thread while the I/O
  // thread re-arms, and the pending counter.
  std::recursive_mutex mutex_;
  std::atomic<int> pending_{0};
  // Spaces out re-arming after receive errors, so a persistent error
  // cannot spin the I/O thread.
  boost::asio::steady_timer retry_timer_;
  bool error_logged_ = false;
};

}  // namespace multicast
}  // namespace sap
