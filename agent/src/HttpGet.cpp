#include "HttpGet.h"

#include "rvlog/rvlog.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <strings.h>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace orv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Largest status line and header block accepted.
constexpr std::size_t kMaxHeaderBytes = 64u << 10;

// Runs one asynchronous step until it completes or the time is up; false on
// timeout or error (the socket is closed on timeout so the step ends).
class Deadline {
 public:
  explicit Deadline(asio::io_context& io) : io_(io), timer_(io) {}

  template <typename Start>
  bool run(std::chrono::milliseconds bound, tcp::socket& socket, Start start, error_code& error) {
    bool done = false;
    bool expired = false;
    error = {};
    timer_.expires_after(bound);
    timer_.async_wait([&](const error_code& e) {
      if (e || done) return;
      expired = true;
      error_code ignored;
      socket.close(ignored);
    });
    start([&](const error_code& e) {
      done = true;
      error = e;
      timer_.cancel();
    });
    io_.restart();
    io_.run();
    return !expired && !error;
  }

 private:
  asio::io_context& io_;
  asio::steady_timer timer_;
};

bool splitHostPort(const std::string& host, std::string& name, std::string& service) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string::npos) {
    name = host;
    service = "http";
  } else {
    name = host.substr(0, colon);
    service = host.substr(colon + 1);
  }
  return !name.empty() && !service.empty();
}

}  // namespace

HttpGetLimits catalogueLimits() { return {}; }

HttpGetLimits pictureLimits() {
  HttpGetLimits limits;
  limits.maxBody = 16u << 20;
  return limits;
}

HttpGetLimits pluginFileLimits() {
  HttpGetLimits limits;
  limits.maxBody = 256u << 20;
  return limits;
}

HttpGetLimits signatureLimits() {
  HttpGetLimits limits;
  limits.maxBody = 64u << 10;
  return limits;
}

bool httpGet(const std::string& host, const std::string& path, std::ostream& out,
             const HttpGetLimits& limits) {
  std::string name, service;
  if (!splitHostPort(host, name, service)) return false;

  asio::io_context io;
  tcp::socket socket(io);
  Deadline deadline(io);
  error_code error;

  // Resolution and connection share the connect bound.
  const auto connectBy = std::chrono::steady_clock::now() + limits.connect;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        connectBy - std::chrono::steady_clock::now()));
  };
  // Name lookup on a thread of its own: the system resolver has no bound we
  // can set, and a late answer must not hold the caller.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    tcp::resolver::results_type results;
    error_code error;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, name, service] {
    asio::io_context context;
    tcp::resolver resolver(context);
    error_code e;
    auto results = resolver.resolve(name, service, e);
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->results = std::move(results);
    lookup->error = e;
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();
  tcp::resolver::results_type endpoints;
  {
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->done.wait_for(lock, left(), [&] { return lookup->finished; }) || lookup->error)
      return false;
    endpoints = lookup->results;
  }

  if (!deadline.run(
          left(), socket,
          [&](auto handler) {
            asio::async_connect(
                socket, endpoints,
                [handler](const error_code& e, const tcp::endpoint&) { handler(e); });
          },
          error))
    return false;

  const std::string request = "GET " + path + " HTTP/1.0\r\n" + "Host: " + host + "\r\n" +
                              "Accept: */*\r\n" + "Connection: close\r\n\r\n";
  if (!deadline.run(
          limits.idle, socket,
          [&](auto handler) {
            asio::async_write(socket, asio::buffer(request),
                              [handler](const error_code& e, std::size_t) { handler(e); });
          },
          error))
    return false;

  asio::streambuf response(kMaxHeaderBytes);
  auto readUntil = [&](const char* delimiter) {
    return deadline.run(
        limits.idle, socket,
        [&](auto handler) {
          asio::async_read_until(socket, response, delimiter,
                                 [handler](const error_code& e, std::size_t) { handler(e); });
        },
        error);
  };
  // The whole header block first: the status line decides whether anything
  // is written.
  if (!readUntil("\r\n\r\n")) return false;
  std::istream head(&response);
  std::string version;
  unsigned status = 0;
  head >> version >> status;
  if (!head || version.compare(0, 5, "HTTP/") != 0) return false;
  std::string line;
  std::getline(head, line);  // the status text
  if (status != 200) return false;
  // Headers are not needed, except the length: a body cut short by a closed
  // connection is a failed request, not a smaller file.
  std::optional<unsigned long long> length;
  while (std::getline(head, line) && line != "\r") {
    static const char kLength[] = "content-length:";
    if (line.size() > sizeof kLength - 1 &&
        strncasecmp(line.c_str(), kLength, sizeof kLength - 1) == 0) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(line.c_str() + sizeof kLength - 1, &end, 10);
      if (end && (*end == '\r' || *end == '\0')) length = value;
    }
  }

  std::size_t written = 0;
  auto emit = [&](const char* data, std::size_t size) {
    if (size > limits.maxBody - written) return false;
    out.write(data, static_cast<std::streamsize>(size));
    written += size;
    return static_cast<bool>(out);
  };
  // Body bytes that came with the header block go first.
  if (response.size() > 0) {
    const auto data = response.data();
    std::string first(asio::buffers_begin(data), asio::buffers_end(data));
    response.consume(response.size());
    if (!emit(first.data(), first.size())) return false;
  }
  char buffer[16384];
  for (;;) {
    std::size_t got = 0;
    const bool ok = deadline.run(
        limits.idle, socket,
        [&](auto handler) {
          socket.async_read_some(asio::buffer(buffer),
                                 [&got, handler](const error_code& e, std::size_t n) {
                                   got = n;
                                   handler(e);
                                 });
        },
        error);
    if (got > 0 && !emit(buffer, got)) {
      RV_LOG(RV_LOG_WARNING, "GET %s from %s: the body passes %zu bytes\n", path.c_str(),
             host.c_str(), limits.maxBody);
      return false;
    }
    if (ok) continue;
    if (error == asio::error::eof) break;
    return false;
  }
  if (length && *length != written) {
    RV_LOG(RV_LOG_WARNING, "GET %s from %s: %zu of %llu body bytes before the server closed\n",
           path.c_str(), host.c_str(), written, *length);
    return false;
  }
  out.flush();
  return written > 0 && static_cast<bool>(out);
}

}  // namespace orv
