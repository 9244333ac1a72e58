// The engine server's HTTP side on our server kit: one thread, one request
// per connection, every input bounded (head size and lines, body size, time
// to send the head, time per connection, open connections), so no peer can
// make it grow, hang or lock other clients out.
#pragma once

#include "http_kit/server.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qxen {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // added after the usual ones
};

// Bounds of what a peer may send.
constexpr std::size_t kMaxHeaderBytes = 8192;
constexpr std::size_t kMaxHeaderCount = 32;
constexpr std::size_t kMaxBodyBytes = 65536;
constexpr std::chrono::seconds kHeadTime{2};
constexpr std::chrono::seconds kConnectionTime{10};
// Far more than the agents of a network open at once; beyond it the oldest
// connection still waiting for its request is closed.
constexpr std::size_t kMaxConnections = 256;

// Sends the answer to a request, from any thread, once.
using Reply = std::function<void(HttpReply)>;

class HttpServer {
 public:
  // Called on the server's thread; it hands `Reply` on when the answer has
  // to wait, so the server's thread never does.
  using Handler = std::function<void(const HttpRequest&, Reply)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on every IPv4 address at the port (0: any free one) and starts
  // the thread. False, with the reason in error, when it cannot listen.
  bool start(unsigned short port, std::string& error);
  unsigned short port() const { return port_; }
  // Closes everything and joins the thread.
  void stop();

 private:
  Handler handler_;
  orv::http_kit::Server server_;
  unsigned short port_ = 0;
};

std::string statusText(int status);

}  // namespace qxen
