// The engine server's small HTTP/1.1 server: one thread, one request per
// connection, every input bounded (header size and count, body size, time,
// open connections), so no peer can make it grow or hang.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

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
  std::string extraHeaders;  // whole lines, each ending "\r\n"
};

// Bounds of what a peer may send.
constexpr std::size_t kMaxHeaderBytes = 8192;
constexpr std::size_t kMaxHeaderCount = 32;
constexpr std::size_t kMaxBodyBytes = 65536;
constexpr int kConnectionSeconds = 10;
constexpr int kMaxConnections = 16;

class HttpServer {
 public:
  // Called on the server's thread.
  using Handler = std::function<HttpReply(const HttpRequest&)>;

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

  class Connection;

 private:
  void accept();

  Handler handler_;
  int open_ = 0;  // connections alive, touched on the server thread only; outlives io_
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// Parses the request line and header lines of a head ending "\r\n\r\n".
// False when they are malformed or too many.
bool parseHead(const std::string& head, HttpRequest& request);

const char* statusText(int status);

}  // namespace qxen
