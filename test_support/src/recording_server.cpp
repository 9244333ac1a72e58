#include "orv/testing/recording_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace orv::testing {

RecordingServer::RecordingServer(std::string reply) : reply_(std::move(reply)) {
  thread_ = std::thread([this] { serve(); });
}

RecordingServer::~RecordingServer() {
  stop_ = true;
  thread_.join();
}

std::vector<std::string> RecordingServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void RecordingServer::serve() {
  while (!stop_) {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int connection = ::accept(listener_.fd(), nullptr, nullptr);
    if (connection < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Enough of the request to know it is whole: its head, then as many body
    // bytes as its Content-Length names.
    std::string request;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(connection, buffer, sizeof buffer, 0)) > 0;) {
      request.append(buffer, static_cast<std::size_t>(n));
      const auto end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const auto lengthAt = request.find("Content-Length: ");
      const std::size_t body = lengthAt == std::string::npos
                                   ? 0
                                   : std::strtoul(request.c_str() + lengthAt + 16, nullptr, 10);
      if (request.size() >= end + 4 + body) break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    ::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(connection);
  }
}

std::string okJsonReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace orv::testing
