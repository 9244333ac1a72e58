#include "orv/testing/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orv::testing {

namespace {

// Waits until fd is readable; false when the deadline passes first.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace

Connection::Connection(const std::string& address, int port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) return;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(const std::string& bytes) {
  if (fd_ >= 0) ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::string Connection::readAll(std::chrono::milliseconds bound) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char buffer[4096];
  while (fd_ >= 0 && readable(fd_, deadline)) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

std::string Connection::readSome(std::chrono::milliseconds bound) {
  char buffer[4096];
  if (fd_ < 0 || !readable(fd_, std::chrono::steady_clock::now() + bound)) return {};
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool Connection::closedByPeer(std::chrono::milliseconds bound) {
  if (fd_ < 0 || !readable(fd_, std::chrono::steady_clock::now() + bound)) return false;
  char byte;
  const ssize_t n = ::recv(fd_, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string rawExchange(const std::string& address, int port, const std::string& request,
                        std::chrono::milliseconds bound) {
  Connection connection(address, port);
  connection.send(request);
  return connection.readAll(bound);
}

RawReply roundTrip(const std::string& address, int port, const std::string& request,
                   std::chrono::milliseconds bound) {
  RawReply reply;
  const std::string received = rawExchange(address, port, request, bound);
  const auto end = received.find("\r\n\r\n");
  if (received.rfind("HTTP/1.", 0) != 0 || received.size() < 12 || end == std::string::npos)
    return reply;
  reply.status = std::atoi(received.c_str() + 9);
  reply.head = received.substr(0, end);
  reply.body = received.substr(end + 4);
  return reply;
}

std::string bodyOf(const std::string& message) {
  const auto end = message.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : message.substr(end + 4);
}

}  // namespace orv::testing
