#include "HttpGet.h"

#include "AgentSettings.h"
#include "RequestTarget.h"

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
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Largest status line and header block accepted.
constexpr std::size_t kMaxHeaderBytes = 64u << 10;

milliseconds until(Clock::time_point when) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(when - Clock::now()));
}

// Text from outside as a log line may show it.
std::string printable(const std::string& text) {
  std::string shown = text.substr(0, 200);
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) c = '?';
  }
  return shown;
}

// Name lookup on a thread of its own: the system resolver has no bound we
// can set, and a late answer must not hold the caller.
bool lookUp(const std::string& name, const std::string& service, milliseconds bound,
            tcp::resolver::results_type& endpoints) {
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
  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!lookup->done.wait_for(lock, bound, [&] { return lookup->finished; }) || lookup->error)
    return false;
  endpoints = lookup->results;
  return true;
}

// When the request must be over: its own total bound from now, or the
// shared deadline, whichever comes first; none when it has neither.
std::optional<Clock::time_point> endOf(const HttpGetLimits& limits) {
  std::optional<Clock::time_point> end = limits.deadline;
  if (limits.total > milliseconds(0)) {
    const Clock::time_point own = Clock::now() + limits.total;
    if (!end || own < *end) end = own;
  }
  return end;
}

// One request on its own I/O context and socket. Each step is bounded by its
// own bound and by what is left of the request's total time.
class Exchange {
 public:
  explicit Exchange(const HttpGetLimits& limits)
      : limits_(limits),
        connectBy_(Clock::now() + limits.connect),
        totalBy_(endOf(limits)),
        socket_(io_),
        timer_(io_),
        response_(kMaxHeaderBytes) {}

  // Resolution and connection share the connect bound.
  bool connect(const std::string& name, const std::string& service) {
    tcp::resolver::results_type endpoints;
    if (!lookUp(name, service, bounded(until(connectBy_)), endpoints)) return false;
    return run(until(connectBy_), [&](auto handler) {
      asio::async_connect(socket_, endpoints,
                          [handler](const error_code& e, const tcp::endpoint&) { handler(e); });
    });
  }

  bool send(const std::string& request) {
    return run(limits_.idle, [&](auto handler) {
      asio::async_write(socket_, asio::buffer(request),
                        [handler](const error_code& e, std::size_t) { handler(e); });
    });
  }

  // The whole header block: true for status 200, with the announced length
  // when there is one. The headers are not needed, except the length: a body
  // cut short by a closed connection is a failed request, not a smaller file.
  bool readHead(std::optional<unsigned long long>& length) {
    if (!run(limits_.idle, [&](auto handler) {
          asio::async_read_until(socket_, response_, "\r\n\r\n",
                                 [handler](const error_code& e, std::size_t) { handler(e); });
        }))
      return false;
    std::istream head(&response_);
    std::string version;
    unsigned status = 0;
    head >> version >> status;
    if (!head || version.compare(0, 5, "HTTP/") != 0) return false;
    std::string line;
    std::getline(head, line);  // the status text
    if (status != 200) return false;
    while (std::getline(head, line) && line != "\r") {
      static const char kLength[] = "content-length:";
      if (line.size() > sizeof kLength - 1 &&
          strncasecmp(line.c_str(), kLength, sizeof kLength - 1) == 0) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(line.c_str() + sizeof kLength - 1, &end, 10);
        if (end && (*end == '\r' || *end == '\0')) length = value;
      }
    }
    return true;
  }

  // Body bytes that came with the header block first, then the rest until
  // the server closes; false when a bound is passed or out fails.
  bool copyBody(std::ostream& out, std::size_t& written) {
    auto emit = [&](const char* data, std::size_t size) {
      if (size > limits_.maxBody - written) {
        bodyTooLarge_ = true;
        return false;
      }
      out.write(data, static_cast<std::streamsize>(size));
      written += size;
      return static_cast<bool>(out);
    };
    if (response_.size() > 0) {
      const auto data = response_.data();
      const std::string first(asio::buffers_begin(data), asio::buffers_end(data));
      response_.consume(response_.size());
      if (!emit(first.data(), first.size())) return false;
    }
    char buffer[16384];
    for (;;) {
      std::size_t got = 0;
      const bool ok = run(limits_.idle, [&](auto handler) {
        socket_.async_read_some(asio::buffer(buffer),
                                [&got, handler](const error_code& e, std::size_t n) {
                                  got = n;
                                  handler(e);
                                });
      });
      if (got > 0 && !emit(buffer, got)) return false;
      if (ok) continue;
      return error_ == asio::error::eof;
    }
  }

  bool bodyTooLarge() const { return bodyTooLarge_; }
  bool pastTotal() const { return totalBy_ && Clock::now() >= *totalBy_; }

 private:
  milliseconds bounded(milliseconds bound) const {
    return totalBy_ ? std::min(bound, until(*totalBy_)) : bound;
  }

  // Runs one asynchronous step until it completes or its time is up; false
  // on timeout or error (the socket is closed on timeout so the step ends).
  template <typename Start>
  bool run(milliseconds bound, Start start) {
    bool done = false;
    bool expired = false;
    error_ = {};
    timer_.expires_after(bounded(bound));
    timer_.async_wait([&](const error_code& e) {
      if (e || done) return;
      expired = true;
      error_code ignored;
      socket_.close(ignored);
    });
    start([&](const error_code& e) {
      done = true;
      error_ = e;
      timer_.cancel();
    });
    io_.restart();
    io_.run();
    return !expired && !error_;
  }

  const HttpGetLimits limits_;
  const Clock::time_point connectBy_;
  const std::optional<Clock::time_point> totalBy_;
  asio::io_context io_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::streambuf response_;
  error_code error_;
  bool bodyTooLarge_ = false;
};

}  // namespace

HttpGetLimits catalogueLimits() {
  HttpGetLimits limits;
  limits.total = settings::kUpdateFetchTotalTimeout;
  return limits;
}

HttpGetLimits pictureLimits() {
  HttpGetLimits limits;
  limits.maxBody = 16u << 20;
  limits.total = settings::kUpdateFetchTotalTimeout;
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
  if (!splitHostPort(host, name, service) || !isRequestPath(path)) {
    RV_LOG(RV_LOG_WARNING,
           "GET from \"%s\": the host or the path cannot be requested (%s): not sent\n",
           printable(host).c_str(), kNotRequestable);
    return false;
  }
  if (limits.deadline && Clock::now() >= *limits.deadline) {
    RV_LOG(RV_LOG_WARNING, "GET %s from %s: its shared time is up: not sent\n", path.c_str(),
           host.c_str());
    return false;
  }
  Exchange exchange(limits);
  const std::string request = "GET " + path + " HTTP/1.0\r\n" + "Host: " + host + "\r\n" +
                              "Accept: */*\r\n" + "Connection: close\r\n\r\n";
  std::optional<unsigned long long> length;
  std::size_t written = 0;
  const bool ok = exchange.connect(name, service) && exchange.send(request) &&
                  exchange.readHead(length) && exchange.copyBody(out, written);
  if (!ok) {
    if (exchange.pastTotal())
      RV_LOG(RV_LOG_WARNING, "GET %s from %s: not done within %lld ms%s\n", path.c_str(),
             host.c_str(), static_cast<long long>(limits.total.count()),
             limits.deadline ? " (a bound shared with other requests)" : "");
    if (exchange.bodyTooLarge())
      RV_LOG(RV_LOG_WARNING, "GET %s from %s: the body passes %zu bytes\n", path.c_str(),
             host.c_str(), limits.maxBody);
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
