// The transport of the parameter protocol: page reads and writes, one
// short-lived, bounded connection per request.
#include "RavennaDeviceConfiguration.h"

#include "AnswerHead.h"
#include "TextTools.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>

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

[[noreturn]] void fail(const boost::system::error_code& error, const char* step) {
  throw boost::system::system_error(error, step);
}

[[noreturn]] void failWithErrno(const char* step) {
  fail(boost::system::error_code(errno, boost::system::system_category()), step);
}

// One short-lived connection to a device on a plain non-blocking socket:
// the calling thread waits in poll, so each step (connect, send, each read
// up to its delimiter) has the same time limit and the answer's head the
// same size limit. Nothing is shared between requests.
class DeviceRequest {
 public:
  using Clock = std::chrono::steady_clock;

  DeviceRequest(const std::string& ip, unsigned short port)
      : address_(parseAddress(ip)), port_(port), ip_(ip) {}

  ~DeviceRequest() {
    if (fd_ >= 0) ::close(fd_);
  }

  DeviceRequest(const DeviceRequest&) = delete;
  DeviceRequest& operator=(const DeviceRequest&) = delete;

  // The request's head up to its parameter lines.
  std::string head(const std::string& page) const {
    // An IPv6 literal needs brackets to stay apart from the port.
    const std::string host = address_.is_v6() ? "[" + ip_ + "]" : ip_;
    return "GET " + page + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port_) +
           "\r\n"
           "Accept: text/*,*/*\r\n"
           "Content-Length: 0\r\n"
           "Connection: close\r\n";
  }

  void connect() {
    const tcp::endpoint endpoint(address_, port_);
    fd_ = openSocket(endpoint.data()->sa_family);
    const Clock::time_point deadline = Clock::now() + DeviceRequestLimits::kStepTimeout;
    if (::connect(fd_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return;
    if (errno != EINPROGRESS && errno != EINTR) failWithErrno("connect");
    waitFor(POLLOUT, deadline, "connect");
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) failWithErrno("connect");
    if (error != 0)
      fail(boost::system::error_code(error, boost::system::system_category()), "connect");
  }

  void send(std::string_view bytes) {
    const Clock::time_point deadline = Clock::now() + DeviceRequestLimits::kStepTimeout;
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), kSendFlags);
      if (sent >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFor(POLLOUT, deadline, "write");
      } else if (errno != EINTR) {
        failWithErrno("write");
      }
    }
  }

  // Reads into `buffer` until `delimiter` occurs at or after `from`;
  // returns where it ends. The search looks only at bytes not searched
  // before.
  std::size_t readUntil(std::string& buffer, std::size_t from, std::string_view delimiter) {
    std::size_t searched = from;
    const Clock::time_point deadline = Clock::now() + DeviceRequestLimits::kStepTimeout;
    for (;;) {
      const std::size_t at = std::string_view(buffer).find(delimiter, searched);
      if (at != std::string_view::npos) return at + delimiter.size();
      searched = std::max(from, buffer.size() - std::min(buffer.size(), delimiter.size() - 1));
      if (buffer.size() >= DeviceRequestLimits::kMaxAnswerHead)
        throw std::runtime_error("read_until: answer head larger than " +
                                 std::to_string(DeviceRequestLimits::kMaxAnswerHead) + " bytes");
      receive(buffer, deadline);
    }
  }

 private:
#ifdef MSG_NOSIGNAL
  static constexpr int kSendFlags = MSG_NOSIGNAL;
#else
  static constexpr int kSendFlags = 0;
#endif

  static int openSocket(int family) {
#ifdef SOCK_CLOEXEC
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) failWithErrno("connect");
#else
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) failWithErrno("connect");
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    return fd;
  }

  // Appends what has arrived, waiting for it until `deadline`. After a
  // failure the buffer means nothing; every caller drops it.
  void receive(std::string& buffer, Clock::time_point deadline) {
    const std::size_t size = buffer.size();
    // Room to read into, within the size limit; a page's head usually
    // arrives in one or two reads.
    if (buffer.capacity() - size < kMinRead)
      buffer.reserve(std::min(std::max(2 * buffer.capacity(), size + kMinRead),
                              DeviceRequestLimits::kMaxAnswerHead));
    buffer.resize(std::min(buffer.capacity(), DeviceRequestLimits::kMaxAnswerHead));
    // The device has had no time to answer yet: wait first rather than read
    // for nothing.
    if (!answered_) waitFor(POLLIN, deadline, "read_until");
    for (;;) {
      const ssize_t got = ::recv(fd_, &buffer[size], buffer.size() - size, 0);
      if (got > 0) {
        buffer.resize(size + static_cast<std::size_t>(got));
        answered_ = true;
        return;
      }
      if (got == 0) fail(asio::error::eof, "read_until");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) failWithErrno("read_until");
      waitFor(POLLIN, deadline, "read_until");
    }
  }

  void waitFor(short events, Clock::time_point deadline, const char* step) {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) fail(asio::error::timed_out, step);
      pollfd watched{fd_, events, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(left));
      if (ready > 0) return;
      if (ready < 0 && errno != EINTR) failWithErrno(step);
    }
  }

  static constexpr std::size_t kMinRead = 16 * 1024;

  asio::ip::address address_;
  unsigned short port_;
  std::string ip_;  // as given: the Host line carries it unchanged
  int fd_ = -1;
  bool answered_ = false;
};

// Reads the status line into `buffer` and checks it; returns its length.
std::size_t checkStatus(DeviceRequest& request, std::string& buffer) {
  request.readUntil(buffer, 0, "\r\n");
  return checkStatusLine(buffer);
}

void fetchDevicePageContent(const std::string& ip, unsigned short port, const std::string& page,
                            ParameterMap& out) {
  out.clear();
  std::string head;
  RavennaDeviceConfiguration::fetchDevicePageHead(ip, port, page, head);
  parseHeaderLines(head, out);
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
  request.send(request.head(page) + lines + "\r\n");
  std::string answer;
  checkStatus(request, answer);
}

}  // namespace

void RavennaDeviceConfiguration::fetchDevicePageHead(const std::string& ip, unsigned short port,
                                                     const std::string& page, std::string& head) {
  head.clear();
  try {
    DeviceRequest request(ip, port);
    request.connect();
    request.send(request.head(page) + "\r\n");
    // The answer is read straight into `head`: no second buffer, and a
    // caller that keeps the string keeps its room.
    const std::size_t statusLine = checkStatus(request, head);
    // The search starts on the status line's own CR LF: an answer without
    // header lines has its empty line right behind it, maybe in a later read.
    const bool endsInCrLf = statusLine >= 2 && head.compare(statusLine - 2, 2, "\r\n") == 0;
    request.readUntil(head, endsInCrLf ? statusLine - 2 : statusLine, "\r\n\r\n");
    const std::size_t block = headerBlockLength(std::string_view(head).substr(statusLine));
    head.erase(0, statusLine);
    head.resize(block);
  } catch (...) {
    head.clear();
    throw;
  }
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
