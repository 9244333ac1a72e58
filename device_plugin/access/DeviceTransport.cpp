// The transport of the parameter protocol: page reads and writes, one
// short-lived, bounded connection per request.
#include "RavennaDeviceConfiguration.h"

#include "AnswerHead.h"
#include "RavennaDeviceLog.h"
#include "TextTools.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace Keystrand {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool hasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// Names are parsed, never resolved: a device is addressed by its literal.
asio::ip::address parseAddress(const std::string& text) {
  // The text goes into the Host line as it is. The parser reads only up to
  // a NUL and takes whatever follows '%' of an IPv6 literal as its scope,
  // so a control character there would add lines of its own.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    throw boost::system::system_error(asio::error::invalid_argument);
  boost::system::error_code ec;
  const auto v6 = asio::ip::make_address_v6(text, ec);
  if (!ec) return asio::ip::address(v6);
  const auto v4 = asio::ip::make_address_v4(text, ec);
  if (!ec) return asio::ip::address(v4);
  throw boost::system::system_error(asio::error::invalid_argument);
}

// One short-lived connection to a device; every step runs against the
// same time limit and the answer's head against the same size limit.
class DeviceRequest {
 public:
  DeviceRequest(const std::string& ip, unsigned short port)
      : address_(parseAddress(ip)),
        port_(port),
        socket_(io_),
        buffer_(DeviceRequestLimits::kMaxAnswerHead) {}

  ~DeviceRequest() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::string hostLine(const std::string& ip) const {
    // An IPv6 literal needs brackets to stay apart from the port.
    const std::string host = address_.is_v6() ? "[" + ip + "]" : ip;
    return "Host: " + host + ":" + std::to_string(port_) + "\r\n";
  }

  void connect() {
    const tcp::endpoint endpoint(address_, port_);
    runStep("connect", [&](auto handler) { socket_.async_connect(endpoint, handler); });
  }

  void send(const std::string& request) {
    runStep("write",
            [&](auto handler) { asio::async_write(socket_, asio::buffer(request), handler); });
  }

  void readUntil(const std::string& delimiter) {
    runStep("read_until",
            [&](auto handler) { asio::async_read_until(socket_, buffer_, delimiter, handler); });
  }

  asio::streambuf& buffer() { return buffer_; }
  std::string_view data() const {
    const auto bytes = buffer_.data();
    return {static_cast<const char*>(bytes.data()), bytes.size()};
  }

 private:
  template <typename Start>
  void runStep(const char* step, Start start) {
    boost::system::error_code result;
    bool done = false;
    start([&result, &done](const boost::system::error_code& ec, auto&&...) {
      result = ec;
      done = true;
    });
    io_.restart();
    io_.run_for(DeviceRequestLimits::kStepTimeout);
    if (!done) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      // Let the cancelled operation finish before its buffers go.
      io_.restart();
      io_.run();
      throw boost::system::system_error(asio::error::timed_out, step);
    }
    if (result == asio::error::not_found && std::string(step) == "read_until")
      throw std::runtime_error("read_until: answer head larger than " +
                               std::to_string(DeviceRequestLimits::kMaxAnswerHead) + " bytes");
    if (result) throw boost::system::system_error(result, step);
  }

  asio::ip::address address_;
  unsigned short port_;
  asio::io_context io_;
  tcp::socket socket_;
  asio::streambuf buffer_;
};

std::string requestHead(const DeviceRequest& request, const std::string& page,
                        const std::string& ip) {
  return "GET " + page + " HTTP/1.1\r\n" + request.hostLine(ip) +
         "Accept: text/*,*/*\r\n"
         "Content-Length: 0\r\n"
         "Connection: close\r\n";
}

void checkStatus(DeviceRequest& request) {
  request.readUntil("\r\n");
  request.buffer().consume(checkStatusLine(request.data()));
}

void fetchDevicePageContent(const std::string& ip, unsigned short port, const std::string& page,
                            ParameterMap& out) {
  out.clear();
  std::string head;
  RavennaDeviceConfiguration::fetchDevicePageHead(ip, port, page, head);
  ParameterMap parameters;
  parseHeaderLines(head, parameters);
  out.swap(parameters);
}

bool isEncodedParameter(const std::string& name) {
  return endsWith(name, "_DEVICE_NAME") || endsWith(name, "_STREAM_NAME") ||
         (startsWith(name, "CONFIG_PARAM_AUDIO_CLIENT_STREAM") && endsWith(name, "_URL")) ||
         startsWith(name, "CONNECT_SAP_PARAM_");
}

void sendDeviceConfiguration(const std::string& ip, unsigned short port, const std::string& page,
                             const ParameterMap& parameters) {
  std::string lines;
  for (const auto& [name, value] : parameters) {
    const std::string sent =
        isEncodedParameter(name) ? RavennaDeviceConfiguration::uriTextEncode(value) : value;
    // A line break would let a parameter text add header lines of its own.
    if (hasLineBreak(name) || hasLineBreak(sent))
      throw std::invalid_argument("Parameter text holds a line break: '" +
                                  RavennaDeviceConfiguration::uriTextEncode(name) + "'");
    lines += name + ": " + sent + "\r\n";
  }
  DeviceRequest request(ip, port);
  request.connect();
  request.send(requestHead(request, page, ip) + lines + "\r\n");
  checkStatus(request);
}

}  // namespace

void RavennaDeviceConfiguration::fetchDevicePageHead(const std::string& ip, unsigned short port,
                                                     const std::string& page, std::string& head) {
  head.clear();
  DeviceRequest request(ip, port);
  request.connect();
  request.send(requestHead(request, page, ip) + "\r\n");
  checkStatus(request);
  // An answer without header lines has its empty line right behind the
  // status line.
  if (!startsWith(request.data(), "\r\n")) request.readUntil("\r\n\r\n");
  const std::string_view data = request.data();
  head.assign(data.data(), headerBlockLength(data));
}

void RavennaDeviceConfiguration::fetchDeviceConfiguration(std::string ip, unsigned short port,
                                                          ParameterMap& out) {
  fetchDevicePageContent(ip, port, "/config.htm", out);
}

void RavennaDeviceConfiguration::fetchDeviceStatistics(std::string ip, unsigned short port,
                                                       ParameterMap& out) {
  fetchDevicePageContent(ip, port, "/statistic.htm", out);
}

void RavennaDeviceConfiguration::fetchDeviceSessions(std::string ip, unsigned short port,
                                                     ParameterMap& out) {
  fetchDevicePageContent(ip, port, "/sessions.htm", out);
}

void RavennaDeviceConfiguration::saveDeviceConfiguration(std::string ip, unsigned short port,
                                                         const ParameterMap& parameters) {
  sendDeviceConfiguration(ip, port, "/save.htm", parameters);
}

void RavennaDeviceConfiguration::connectDeviceStream(std::string ip, unsigned short port,
                                                     const ParameterMap& parameters) {
  sendDeviceConfiguration(ip, port, "/connect.htm", parameters);
}

void RavennaDeviceConfiguration::connectDeviceStreamSap(std::string ip, unsigned short port,
                                                        const ParameterMap& parameters) {
  sendDeviceConfiguration(ip, port, "/connectsap.htm", parameters);
}

}  // namespace Keystrand
