#include "sap/udpm_receiver.h"

#include "rvlog/rvlog.h"

#include <boost/asio/ip/multicast.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace sap {
namespace multicast {

namespace {

constexpr int kStopTries = 300;
constexpr auto kStopPoll = std::chrono::milliseconds(10);
constexpr auto kRetryDelay = std::chrono::milliseconds(100);
// The kernel's default holds about 160 announcements, a few milliseconds of
// a burst; ask for room for thousands. The datagram buffer stays 1024 bytes.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// Asks for a larger socket receive buffer and logs what the kernel granted
// (Linux caps the plain request at net.core.rmem_max; the forced one needs
// CAP_NET_ADMIN). Never fails the set-up.
void enlarge_receive_buffer(boost::asio::ip::udp::socket& socket,
                            const std::string& interface_address) {
  const int fd = socket.native_handle();
  int size = kReceiveBufferBytes;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  int granted = 0;
  socklen_t length = sizeof granted;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
#ifdef __linux__
  // The forced request is Linux's own; elsewhere (macOS) the plain request
  // is all there is.
  if (granted < kReceiveBufferBytes) {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) {
      length = sizeof granted;
      getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    }
  }
#endif
  RV_LOG(RV_LOG_INFO, "sap::receiver: %s: receive buffer %d bytes (asked for %d)\n",
         interface_address.c_str(), granted, kReceiveBufferBytes);
}

}  // namespace

receiver::receiver(const std::string& /*listen_address*/, const std::string& group, int port,
                   const std::string& interface_address,
                   std::shared_ptr<boost::asio::io_context> io)
    : io_(std::move(io)), socket_(*io_), retry_timer_(*io_) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  const ip::address_v4 group_address = ip::make_address_v4(group, ec);
  ip::address_v4 interface = ip::address_v4::any();
  if (!ec) interface = ip::make_address_v4(interface_address, ec);
  listen_endpoint_ = ip::udp::endpoint(ip::address_v4::any(), static_cast<unsigned short>(port));
  if (!ec) socket_.open(ip::udp::v4(), ec);
  if (!ec) socket_.set_option(ip::udp::socket::reuse_address(true), ec);
  if (!ec) enlarge_receive_buffer(socket_, interface_address);
  if (!ec) socket_.set_option(ip::multicast::join_group(group_address, interface), ec);
  if (!ec) socket_.bind(listen_endpoint_, ec);
  if (ec) {
    std::printf("sap::receiver::receiver error: %s (%d)\n", ec.message().c_str(), ec.value());
    std::fflush(stdout);
    boost::system::error_code ignored;
    socket_.close(ignored);
    return;
  }
  ok_ = true;
}

receiver::~receiver() {
  try {
    error_signal_.disconnect_all_slots();
    message_signal_.disconnect_all_slots();
    // Every pending operation holds a shared pointer to this receiver, so
    // none is left by now: close without waiting.
    ok_ = false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    boost::system::error_code ec;
    retry_timer_.cancel(ec);
    socket_.close(ec);
  } catch (const std::exception& e) {
    RV_LOG(RV_LOG_ERROR, "sap::receiver::~receiver: %s\n", e.what());
  } catch (...) {
    RV_LOG(RV_LOG_ERROR, "sap::receiver::~receiver: unknown exception\n");
  }
}

bool receiver::start() {
  if (ok_) start_receive();
  return ok_;
}

unsigned short receiver::local_port() const {
  boost::system::error_code ec;
  const auto endpoint = socket_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void receiver::start_receive() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!ok_ || !socket_.is_open()) return;
  ++pending_;
  auto self = shared_from_this();
  socket_.async_receive_from(boost::asio::buffer(buffer_), sender_endpoint_,
                             [self](const boost::system::error_code& error, std::size_t bytes) {
                               self->handle_receive(error, bytes);
                             });
}

void receiver::handle_receive(const boost::system::error_code& error, std::size_t bytes) {
  CAutoDecrementAtDestroy guard(mutex_, pending_);
  if (error == boost::asio::error::operation_aborted) return;
  // Every other error is signalled, a cut datagram's too.
  if (error) {
    try {
      error_signal_(error);
    } catch (...) {
    }
  }

  if (!error || error == boost::asio::error::message_size) {
    error_logged_ = false;
    try {
      message_signal_(sender_endpoint_,
                      std::string(buffer_.data(), bytes < buffer_size ? bytes : buffer_size));
    } catch (const std::exception& e) {
      // A datagram must never end reception on this interface.
      RV_LOG(RV_LOG_ERROR, "sap::receiver: datagram handler failed: %s\n", e.what());
    } catch (...) {
      RV_LOG(RV_LOG_ERROR, "sap::receiver: datagram handler failed\n");
    }
    start_receive();
    return;
  }

  if (!ok_) return;
  // A transient error (e.g. ICMP-induced or ENOBUFS) must not silence the
  // interface for good: log the first of a run and receive again shortly.
  if (!error_logged_) {
    RV_LOG(RV_LOG_WARNING, "sap::receiver: receive error: %s (%d); receiving again\n",
           error.message().c_str(), error.value());
    error_logged_ = true;
  }
  retry_later();
}

void receiver::retry_later() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!ok_) return;
  ++pending_;
  auto self = shared_from_this();
  retry_timer_.expires_after(kRetryDelay);
  retry_timer_.async_wait([self](const boost::system::error_code& error) {
    CAutoDecrementAtDestroy guard(self->mutex_, self->pending_);
    if (error) return;
    self->start_receive();
  });
}

void receiver::stop() {
  ok_ = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    boost::system::error_code ec;
    retry_timer_.cancel(ec);
    socket_.cancel(ec);
    ec.clear();
    socket_.close(ec);
    if (ec) {
      std::printf("sap::receiver::~receiver() error: %s (%d)\n", ec.message().c_str(), ec.value());
    }
  }
  int tries = kStopTries;
  while (pending_ > 0 && tries-- > 0) {
    std::printf("iRetryCounter = %i, m_iPendingIOCounter: %i\n", tries + 1, pending_.load());
    std::this_thread::sleep_for(kStopPoll);
  }
  if (pending_ > 0) std::printf("sap::receiver never terminates %i\n", tries);
  std::fflush(stdout);
}

}  // namespace multicast
}  // namespace sap
