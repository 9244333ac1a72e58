#include "UpdateServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/stat.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace update_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kEndlessChunk = 64u << 10;
constexpr char kInvalidJson[] = "{\"Plugins\": [ {\"Name\": this is not JSON";

std::string contentTypeOf(const std::string& path) {
  auto endsWith = [&](const char* suffix) {
    const std::string s(suffix);
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (endsWith(".json")) return "application/json";
  if (endsWith(".png")) return "image/png";
  return "application/octet-stream";
}

Answer notFound() { return {404, "text/plain", "Not Found\n", Fault::none}; }

// Status line and headers of an HTTP/1.0 reply; without a length the body
// runs to the end of the connection.
std::string head(const Answer& a, std::optional<std::size_t> length) {
  std::ostringstream out;
  out << "HTTP/1.0 " << a.status << ' '
      << http::obsolete_reason(static_cast<http::status>(a.status)) << "\r\n";
  out << "Server: orvane-update-server\r\n";
  if (!a.contentType.empty()) out << "Content-Type: " << a.contentType << "\r\n";
  if (length) out << "Content-Length: " << *length << "\r\n";
  out << "Connection: close\r\n\r\n";
  return out.str();
}

// Requests read so far, by path.
struct Counts {
  mutable std::mutex mutex;
  std::map<std::string, unsigned> byPath;
  void add(const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex);
    ++byPath[target.substr(0, target.find('?'))];
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Site& site, Counts& counts)
      : socket_(std::move(socket)), site_(site), counts_(counts) {
    parser_.header_limit(8192);
    parser_.body_limit(65536);
  }

  void begin() {
    auto self = shared_from_this();
    http::async_read(socket_, buffer_, parser_, [self](const error_code& e, std::size_t) {
      if (e) return self->close();
      const auto& request = self->parser_.get();
      self->counts_.add(std::string(request.target()));
      self->reply(
          answer(self->site_, std::string(request.method_string()), std::string(request.target())));
    });
  }

 private:
  void reply(Answer a) {
    const std::size_t half = a.body.size() / 2;
    switch (a.fault) {
      case Fault::none: send(head(a, a.body.size()) + a.body, false); break;
      case Fault::not_found: send(head(notFound(), 10) + notFound().body, false); break;
      case Fault::empty_body: send(head(a, 0), false); break;
      case Fault::invalid_json:
        a.contentType = "application/json";
        send(head(a, sizeof kInvalidJson - 1) + kInvalidJson, false);
        break;
      case Fault::stall: send(head(a, std::nullopt) + a.body.substr(0, half), true); break;
      case Fault::close_mid_body:
        send(head(a, a.body.size()) + a.body.substr(0, half), false);
        break;
      case Fault::endless_body:
        endless_.assign(kEndlessChunk, 'x');
        send(head(a, std::nullopt), false, true);
        break;
    }
  }

  // Sends the text; then closes, or waits for the peer to leave (stall), or
  // keeps sending forever (endless).
  void send(std::string text, bool stall, bool endless = false) {
    out_ = std::move(text);
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(out_),
                      [self, stall, endless](const error_code& e, std::size_t) {
                        if (e) return self->close();
                        if (endless) return self->more();
                        if (stall) return self->waitForPeer();
                        self->close();
                      });
  }

  void more() {
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(endless_), [self](const error_code& e, std::size_t) {
      if (e) return self->close();
      self->more();
    });
  }

  void waitForPeer() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(sink_), [self](const error_code& e, std::size_t) {
      if (e) return self->close();
      self->waitForPeer();
    });
  }

  void close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const Site& site_;
  Counts& counts_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  std::string out_;
  std::string endless_;
  char sink_[512];
};

}  // namespace

std::optional<Fault> faultNamed(const std::string& name) {
  static const std::map<std::string, Fault> kNames = {
      {"none", Fault::none},
      {"not_found", Fault::not_found},
      {"empty_body", Fault::empty_body},
      {"stall", Fault::stall},
      {"close_mid_body", Fault::close_mid_body},
      {"endless_body", Fault::endless_body},
      {"invalid_json", Fault::invalid_json},
  };
  const auto found = kNames.find(name);
  if (found == kNames.end()) return std::nullopt;
  return found->second;
}

Answer answer(const Site& site, const std::string& method, const std::string& target) {
  if (method != "GET") return {405, "text/plain", "Method Not Allowed\n", Fault::none};
  const std::string path = target.substr(0, target.find('?'));
  if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) return notFound();

  Answer a;
  a.contentType = contentTypeOf(path);
  const auto fault = site.faults.find(path);
  if (fault != site.faults.end()) a.fault = fault->second;

  const std::string file = site.folder + path;
  struct stat st {};
  const bool found = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (found) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    a.body = body.str();
  } else if (a.fault == Fault::none) {
    return notFound();
  }
  return a;
}

struct Server::Impl {
  explicit Impl(Site s) : site(std::move(s)), acceptor(io) {}
  Site site;
  Counts counts;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  unsigned short port = 0;

  void accept() {
    acceptor.async_accept([this](const error_code& e, tcp::socket socket) {
      if (e) return;
      std::make_shared<Session>(std::move(socket), site, counts)->begin();
      accept();
    });
  }
};

Server::Server(Site site) : impl_(std::make_unique<Impl>(std::move(site))) {}

Server::~Server() { stop(); }

bool Server::start(const std::string& address, unsigned short port, std::string& error) {
  error_code e;
  const auto ip = asio::ip::make_address(address, e);
  if (e) {
    error = "\"" + address + "\" is not an IP address";
    return false;
  }
  const tcp::endpoint endpoint(ip, port);
  impl_->acceptor.open(endpoint.protocol(), e);
  if (!e) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), e);
  if (!e) impl_->acceptor.bind(endpoint, e);
  if (!e) impl_->acceptor.listen(asio::socket_base::max_listen_connections, e);
  if (e) {
    error = e.message();
    return false;
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
  return true;
}

unsigned short Server::port() const { return impl_->port; }

unsigned Server::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->counts.mutex);
  const auto found = impl_->counts.byPath.find(path);
  return found == impl_->counts.byPath.end() ? 0 : found->second;
}

void Server::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->io.stop();
  impl_->thread.join();
}

}  // namespace update_server
