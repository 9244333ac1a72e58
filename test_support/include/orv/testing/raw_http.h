// Raw HTTP exchanges for tests: the exact bytes go out, the whole answer comes
// back, so a server's handling of malformed or hostile requests can be shown.
#pragma once

#include <chrono>
#include <string>

namespace orv::testing {

using namespace std::chrono_literals;

// One TCP connection to an IPv4 address, closed when it goes.
class Connection {
 public:
  Connection(const std::string& address, int port);
  explicit Connection(int port) : Connection("127.0.0.1", port) {}
  ~Connection();
  Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void send(const std::string& bytes);
  // What arrives until the peer closes or the bound passes.
  std::string readAll(std::chrono::milliseconds bound = 20s);
  // What the first read brings within the bound ("" when nothing came).
  std::string readSome(std::chrono::milliseconds bound = 20s);
  // True when the peer closes (or resets) the connection within the bound,
  // false when it sends something or stays silent.
  bool closedByPeer(std::chrono::milliseconds bound = 20s);

 private:
  int fd_ = -1;
};

struct RawReply {
  int status = 0;    // 0: no answer (refused, closed early or not HTTP)
  std::string head;  // status line and header lines, without the blank line
  std::string body;
};

// Sends request and returns every byte of the answer until the server closes
// or the bound passes ("" when refused).
std::string rawExchange(const std::string& address, int port, const std::string& request,
                        std::chrono::milliseconds bound = 20s);
inline std::string rawExchange(int port, const std::string& request,
                               std::chrono::milliseconds bound = 20s) {
  return rawExchange("127.0.0.1", port, request, bound);
}

// The same, with the answer split at its blank line.
RawReply roundTrip(const std::string& address, int port, const std::string& request,
                   std::chrono::milliseconds bound = 20s);
inline RawReply roundTrip(int port, const std::string& request,
                          std::chrono::milliseconds bound = 20s) {
  return roundTrip("127.0.0.1", port, request, bound);
}

// What follows the head of a request or answer ("" without a blank line).
std::string bodyOf(const std::string& message);

}  // namespace orv::testing
