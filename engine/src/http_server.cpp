#include "http_server.h"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace qxen {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

const char* statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

bool parseHead(const std::string& head, HttpRequest& request) {
  std::size_t lineEnd = head.find("\r\n");
  if (lineEnd == std::string::npos) return false;
  const std::string requestLine = head.substr(0, lineEnd);
  const auto firstSpace = requestLine.find(' ');
  const auto lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string::npos || lastSpace == firstSpace) return false;
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  if (request.method.empty() || request.target.empty() ||
      requestLine.compare(lastSpace + 1, 7, "HTTP/1.") != 0)
    return false;

  std::size_t count = 0;
  for (std::size_t start = lineEnd + 2; start < head.size(); start = lineEnd + 2) {
    lineEnd = head.find("\r\n", start);
    if (lineEnd == std::string::npos) return false;
    if (lineEnd == start) break;  // the blank line
    if (++count > kMaxHeaderCount) return false;
    const std::string line = head.substr(start, lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  return true;
}

class HttpServer::Connection : public std::enable_shared_from_this<HttpServer::Connection> {
 public:
  Connection(HttpServer& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(server.io_), buffer_(kMaxHeaderBytes) {
    ++server_.open_;
  }
  ~Connection() { --server_.open_; }

  void start() {
    timer_.expires_after(std::chrono::seconds(kConnectionSeconds));
    auto self = shared_from_this();
    timer_.async_wait([self](const boost::system::error_code& error) {
      if (!error) self->close();
    });
    asio::async_read_until(socket_, buffer_, "\r\n\r\n",
                           [self](const boost::system::error_code& error, std::size_t headLength) {
                             self->onHead(error, headLength);
                           });
  }

 private:
  void onHead(const boost::system::error_code& error, std::size_t headLength) {
    if (error == asio::error::not_found)
      return reply({431, "text/plain", "Headers too large\n", {}});
    if (error) return close();
    std::string head(asio::buffers_begin(buffer_.data()),
                     asio::buffers_begin(buffer_.data()) + headLength);
    buffer_.consume(headLength);
    if (!parseHead(head, request_)) return reply({400, "text/plain", "Bad request\n", {}});
    if (request_.headers.count("transfer-encoding"))
      return reply({501, "text/plain", "Chunked bodies are not accepted\n", {}});

    std::size_t length = 0;
    const auto found = request_.headers.find("content-length");
    if (found != request_.headers.end()) {
      const std::string& text = found->second;
      if (text.empty() || text.size() > 9 ||
          text.find_first_not_of("0123456789") != std::string::npos)
        return reply({400, "text/plain", "Bad Content-Length\n", {}});
      length = std::stoul(text);
      if (length > kMaxBodyBytes) return reply({413, "text/plain", "Body too large\n", {}});
    }
    request_.body.assign(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
    buffer_.consume(buffer_.size());
    if (request_.body.size() >= length) {
      request_.body.resize(length);
      return respond();
    }
    const std::size_t have = request_.body.size();
    request_.body.resize(length);
    auto self = shared_from_this();
    auto readBody = [self, have, length] {
      asio::async_read(self->socket_, asio::buffer(&self->request_.body[have], length - have),
                       [self](const boost::system::error_code& e, std::size_t) {
                         if (e) return self->close();
                         self->respond();
                       });
    };
    const auto expect = request_.headers.find("expect");
    if (expect != request_.headers.end() && lower(expect->second) == "100-continue") {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue, sizeof kContinue - 1),
                        [self, readBody](const boost::system::error_code& e, std::size_t) {
                          if (e) return self->close();
                          readBody();
                        });
      return;
    }
    readBody();
  }

  void respond() { reply(server_.handler_(request_)); }

  void reply(const HttpReply& r) {
    out_ = "HTTP/1.1 " + std::to_string(r.status) + " " + statusText(r.status) + "\r\n" +
           "Content-Type: " + r.contentType + "\r\n" +
           "Content-Length: " + std::to_string(r.body.size()) + "\r\n" + "Connection: close\r\n" +
           r.extraHeaders + "\r\n" + r.body;
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(out_),
                      [self](const boost::system::error_code&, std::size_t) { self->close(); });
  }

  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

  HttpServer& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::streambuf buffer_;
  HttpRequest request_;
  std::string out_;
};

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(unsigned short port, std::string& error) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(tcp::v4(), port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = ec.message();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this] { io_.run(); });
  return true;
}

void HttpServer::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!error) {
      if (open_ >= kMaxConnections) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Connection>(*this, std::move(socket))->start();
      }
    }
    accept();
  });
}

void HttpServer::stop() {
  if (!thread_.joinable()) return;
  io_.stop();
  thread_.join();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace qxen
