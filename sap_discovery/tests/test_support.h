// Shared helpers of the SAP tests: an I/O thread and datagram builders.
#pragma once

#include "sap/sap_packet.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace orv::testing {

// An I/O context run by its own thread for the object's lifetime, as the
// discovery thread runs it.
class IoThread {
 public:
  IoThread()
      : io_(std::make_shared<boost::asio::io_context>()),
        work_(io_->get_executor()),
        thread_([this] { io_->run(); }) {}
  ~IoThread() {
    work_.reset();
    io_->stop();
    thread_.join();
  }
  const std::shared_ptr<boost::asio::io_context>& io() const { return io_; }

 private:
  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

inline std::string datagram(std::uint16_t id, const std::string& source, const std::string& sdp,
                            bool deletion = false) {
  const sap::packet p(id, source, "application/sdp", sdp,
                      deletion ? sap::packet::deletion : sap::packet::announcement);
  std::ostringstream out;
  out << p;
  return out.str();
}

inline std::string sdp_named(const std::string& name, const std::string& origin = "198.18.0.2") {
  return "v=0\r\no=- 1 1 IN IP4 " + origin + "\r\ns=" + name +
         "\r\nc=IN IP4 239.69.1.2/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\n"
         "a=rtpmap:96 L24/48000/2\r\n";
}

}  // namespace orv::testing
