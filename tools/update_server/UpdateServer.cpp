#include "UpdateServer.h"

#include "http_kit/server.h"

#include <sys/stat.h>
#include <fstream>
#include <mutex>
#include <sstream>

namespace update_server {

namespace http_kit = orv::http_kit;

namespace {

constexpr std::size_t kEndlessChunk = 64u << 10;
constexpr char kInvalidJson[] = "{\"Plugins\": [ {\"Name\": this is not JSON";
// Replies are HTTP/1.0, as the maker's server answers.
constexpr unsigned kHttp10 = 10;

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

// The answer acted out on the connection.
http_kit::Answer perform(const Answer& a) {
  switch (a.fault) {
    case Fault::none:
      return http_kit::Answer::reply(http_kit::response(a.status, a.contentType, a.body, kHttp10));
    case Fault::not_found: {
      const Answer n = notFound();
      return http_kit::Answer::reply(http_kit::response(n.status, n.contentType, n.body, kHttp10));
    }
    case Fault::empty_body:
      return http_kit::Answer::reply(http_kit::response(200, a.contentType, "", kHttp10));
    case Fault::invalid_json:
      return http_kit::Answer::reply(
          http_kit::response(200, "application/json", kInvalidJson, kHttp10));
    case Fault::stall: return http_kit::Answer::stall();
    case Fault::close_mid_body: {
      // The whole length announced, half the body sent.
      const std::string bytes =
          http_kit::serialize(http_kit::response(200, a.contentType, a.body, kHttp10));
      return http_kit::Answer::raw(bytes.substr(0, bytes.size() - (a.body.size() + 1) / 2));
    }
    case Fault::endless_body: {
      // A head without a length: the body runs to the end of the connection.
      auto head = http_kit::response(200, a.contentType, "", kHttp10);
      head.erase(boost::beast::http::field::content_length);
      std::string bytes = http_kit::serialize(head);
      return http_kit::Answer::endless(std::move(bytes),
                                       [] { return std::string(kEndlessChunk, 'x'); });
    }
    case Fault::trickle: {
      const std::string bytes =
          http_kit::serialize(http_kit::response(200, a.contentType, a.body, kHttp10));
      const std::size_t head = bytes.size() - a.body.size();
      return http_kit::Answer::trickle(bytes.substr(0, head), a.body, kTricklePause);
    }
  }
  return http_kit::Answer::hangUp();
}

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
      {"trickle", Fault::trickle},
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
  Site site;
  mutable std::mutex mutex;
  std::map<std::string, unsigned> requests;  // by path
  std::unique_ptr<http_kit::Server> server;
};

Server::Server(Site site) : impl_(std::make_unique<Impl>()) {
  impl_->site = std::move(site);
  http_kit::Limits limits;
  // A stall or an endless body lasts until the client gives up, not us.
  limits.connectionTime = std::chrono::minutes(10);
  http_kit::Handlers handlers;
  handlers.request = [impl = impl_.get()](const http_kit::Received& received) {
    const std::string target(received.message.target());
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      ++impl->requests[target.substr(0, target.find('?'))];
    }
    return perform(answer(impl->site, std::string(received.message.method_string()), target));
  };
  impl_->server = std::make_unique<http_kit::Server>(limits, std::move(handlers));
}

Server::~Server() { stop(); }

bool Server::start(const std::string& address, unsigned short port, std::string& error) {
  boost::system::error_code e;
  const auto ip = boost::asio::ip::make_address(address, e);
  if (e) {
    error = "\"" + address + "\" is not an IP address";
    return false;
  }
  impl_->server->start({ip, port}, e);
  if (e) {
    error = e.message();
    return false;
  }
  return true;
}

unsigned short Server::port() const { return impl_->server->endpoint().port(); }

void Server::stop() { impl_->server->stop(); }

unsigned Server::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto found = impl_->requests.find(path);
  return found == impl_->requests.end() ? 0 : found->second;
}

}  // namespace update_server
