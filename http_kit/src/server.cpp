#include "http_kit/server.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <future>
#include <iterator>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

namespace orv::http_kit {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Answer Answer::reply(const Response& response) { return raw(serialize(response)); }

Answer Answer::raw(std::string bytes) {
  Answer answer;
  answer.bytes_ = std::move(bytes);
  return answer;
}

Answer Answer::stall() {
  Answer answer;
  answer.hold_ = true;
  return answer;
}

Answer Answer::endless(std::string bytes, std::function<std::string()> more) {
  Answer answer = raw(std::move(bytes));
  answer.more_ = std::move(more);
  return answer;
}

Answer Answer::trickle(std::string bytes, std::string slowly, std::chrono::milliseconds pause) {
  Answer answer = raw(std::move(bytes));
  answer.slowly_ = std::move(slowly);
  answer.pause_ = pause;
  return answer;
}

Answer Answer::later(std::function<void(Respond)> start) {
  Answer answer;
  answer.later_ = std::move(start);
  return answer;
}

Response response(unsigned status, const std::string& contentType, std::string body,
                  unsigned version) {
  Response r{static_cast<http::status>(status), version};
  r.set(http::field::content_type, contentType);
  r.body() = std::move(body);
  r.prepare_payload();
  r.set(http::field::connection, "close");
  return r;
}

std::string serialize(const Response& response) {
  std::ostringstream out;
  out << response;
  return out.str();
}

namespace {

// The answer to a request the parser refused.
Answer refusal(const error_code& error) {
  if (error == http::error::header_limit)
    return Answer::reply(response(431, "text/plain", "Headers too large\n"));
  if (error == http::error::body_limit)
    return Answer::reply(response(413, "text/plain", "Body too large\n"));
  if (error == http::error::bad_content_length)
    return Answer::reply(response(400, "text/plain", "Bad Content-Length\n"));
  return Answer::reply(response(400, "text/plain", "Bad request\n"));
}

// A hook that throws fails its request, not the server's thread.
template <typename Hook>
auto guarded(Hook hook) -> decltype(hook()) {
  try {
    return hook();
  } catch (const std::exception&) {
    return Answer::reply(response(500, "text/plain", "Internal error\n"));
  }
}

constexpr std::size_t kReadChunk = 4096;

// How long accepting waits when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{250};

// A shortage of the process or the system: the connection stays in the
// backlog, so an accept at once fails again.
bool isShortage(const error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  const int value = error.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

}  // namespace

class Connection;

// Where deferred answers go: the I/O thread's queue while the server runs,
// nowhere once it stopped (a late answer must not touch a gone io_context).
struct Mailbox {
  std::mutex mutex;
  asio::io_context* io = nullptr;

  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex);
    if (io) asio::post(*io, std::move(task));
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    io = nullptr;
  }
};

struct Server::Impl {
  Impl(Limits l, Handlers h)
      : limits(l),
        handlers(std::move(h)),
        work(asio::make_work_guard(io)),
        acceptor(io),
        acceptPause(io),
        mailbox(std::make_shared<Mailbox>()) {
    mailbox->io = &io;
  }
  ~Impl() { mailbox->close(); }

  void accept();
  bool closeOldestWaiting();
  void relieve(const error_code& error);
  void pauseAccepting(const error_code& error);
  void openAcceptor(const tcp::endpoint& at, error_code& error);
  void closeAcceptor() {
    pausing = false;
    acceptPause.cancel();
    error_code ignored;
    acceptor.close(ignored);
  }
  // Runs `task` on the I/O thread and waits for it.
  void onIo(const std::function<void()>& task) {
    if (!thread.joinable() || std::this_thread::get_id() == thread.get_id()) return task();
    std::packaged_task<void()> job(task);
    auto done = job.get_future();
    asio::post(io, [&job] { job(); });
    done.get();
  }

  const Limits limits;
  const Handlers handlers;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  asio::steady_timer acceptPause;
  bool pausing = false;  // acceptPause's wait stands for the next accept
  // The next accept follows a connection closed to free what it holds.
  bool freed = false;
  // Said on standard error in this shortage, which lasts until an accept
  // succeeds with no connection closed for it.
  bool saidPausing = false;
  bool saidClosing = false;
  tcp::endpoint bound;
  std::thread thread;
  std::list<Connection*> open;  // in accept order; I/O thread only
  const std::shared_ptr<Mailbox> mailbox;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        timer_(server.io),
        pace_(server.io),
        buffer_(server.limits.headBytes + kReadChunk),
        accepted_(std::chrono::steady_clock::now()) {}

  void start() {
    place_ = server_.open.insert(server_.open.end(), this);
    parser_.header_limit(static_cast<std::uint32_t>(server_.limits.headBytes));
    parser_.body_limit(server_.limits.bodyBytes);
    parser_.eager(false);  // stop after the head, for the head hook
    closeAt(accepted_ + server_.limits.headTime);
    read();
  }

  // Waiting on its peer: for the head, the body or a stall's end.
  bool waiting() const { return waiting_; }

  void close() {
    if (closed_) return;
    closed_ = true;
    server_.open.erase(place_);
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    pace_.cancel();
  }

 private:
  void closeAt(std::chrono::steady_clock::time_point when) {
    timer_.expires_at(when);
    timer_.async_wait([self = shared_from_this()](const error_code& error) {
      // A wait that was already due when the deadline moved still arrives.
      if (!error && self->timer_.expiry() <= std::chrono::steady_clock::now()) self->close();
    });
  }

  void read() {
    waiting_ = true;
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return close();
    socket_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                            [self = shared_from_this()](const error_code& error, std::size_t n) {
                              if (error || self->closed_) return self->close();
                              self->buffer_.commit(n);
                              self->parse();
                            });
  }

  void parse() {
    while (buffer_.size() > 0) {
      error_code error;
      const std::size_t used = parser_.put(buffer_.data(), error);
      if (!headDone_) received_.head.append(static_cast<const char*>(buffer_.data().data()), used);
      buffer_.consume(used);
      if (error == http::error::need_more) break;
      if (error) return send(refusal(error));
      if (!headDone_ && parser_.is_header_done()) return onHead();
      if (parser_.is_done()) return onRequest();
      if (used == 0) break;
    }
    read();
  }

  void onHead() {
    headDone_ = true;
    const auto& head = parser_.get();
    if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) >
        server_.limits.headFields)
      return send(refusal(http::error::bad_field));
    closeAt(accepted_ + server_.limits.connectionTime);
    if (server_.handlers.head) {
      received_.message = head;
      if (auto answer = guarded([this] { return server_.handlers.head(received_); }))
        return send(*answer);
    }
    if (parser_.is_done()) return onRequest();
    parser_.eager(true);
    if (boost::algorithm::iequals(head[http::field::expect], "100-continue")) {
      // As libcurl sends a larger body: only after this.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      waiting_ = false;
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](const error_code& error, std::size_t) {
                          if (error || self->closed_) return self->close();
                          self->parse();
                        });
      return;
    }
    parse();
  }

  void onRequest() {
    waiting_ = false;
    received_.message = parser_.release();
    send(guarded([this] { return server_.handlers.request(received_); }));
  }

  void send(Answer answer) {
    waiting_ = false;
    if (answer.deferred()) {
      defer(answer.deferred());
      // A peer that gives up meanwhile frees its place at once.
      if (!closed_) drain();
      return;
    }
    answer_ = std::move(answer);
    write(answer_.bytes());
  }

  // The connection waits, busy, for an answer another thread completes. Only
  // a weak hold: a connection closed meanwhile (its time up, the server
  // stopped) just drops the late answer.
  void defer(const std::function<void(Respond)>& start) {
    auto once = std::make_shared<std::once_flag>();
    std::weak_ptr<Connection> weak = shared_from_this();
    Respond respond = [mailbox = server_.mailbox, once, weak](Answer answer) {
      std::call_once(*once, [&] {
        mailbox->post([weak, answer = std::move(answer)]() mutable {
          if (auto self = weak.lock(); self && !self->closed_ && !answer.deferred())
            self->send(std::move(answer));
        });
      });
    };
    try {
      start(respond);
    } catch (const std::exception&) {
      respond(Answer::reply(response(500, "text/plain", "Internal error\n")));
    }
  }

  void write(std::string bytes) {
    if (bytes.empty()) return afterWrite();
    out_ = std::move(bytes);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const error_code& error, std::size_t) {
                        if (error || self->closed_) return self->close();
                        self->afterWrite();
                      });
  }

  void afterWrite() {
    if (trickled_ < answer_.slowly().size()) return trickle();
    if (answer_.more()) return write(answer_.more()());
    if (answer_.holds()) return hold();
    close();
  }

  // The next byte of a trickled answer, after its pause.
  void trickle() {
    pace_.expires_after(answer_.pause());
    pace_.async_wait([self = shared_from_this()](const error_code& error) {
      if (error || self->closed_) return;
      self->write(self->answer_.slowly().substr(self->trickled_++, 1));
    });
  }

  void hold() {
    waiting_ = true;
    drain();
  }

  // Reads and drops whatever comes until the peer closes, then closes; one
  // read at a time, also when a stall follows a deferred answer.
  void drain() {
    if (draining_) return;
    draining_ = true;
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](const error_code& error, std::size_t) {
                              self->draining_ = false;
                              if (error || self->closed_) return self->close();
                              self->drain();
                            });
  }

  Server::Impl& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer pace_;
  boost::beast::flat_buffer buffer_;
  const std::chrono::steady_clock::time_point accepted_;
  http::request_parser<http::string_body> parser_;
  Received received_;
  bool headDone_ = false;
  bool waiting_ = true;
  bool closed_ = false;
  bool draining_ = false;
  Answer answer_;
  std::string out_;
  std::size_t trickled_ = 0;
  char scratch_[512];
  std::list<Connection*>::iterator place_;
};

void Server::Impl::openAcceptor(const tcp::endpoint& at, error_code& error) {
  acceptor.open(at.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(at, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return closeAcceptor();
  bound = acceptor.local_endpoint(error);
  if (error) return closeAcceptor();
  accept();
}

void Server::Impl::accept() {
  acceptor.async_accept([this](const error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (isShortage(error)) return relieve(error);
    if (!error) {
      if (!freed) saidPausing = saidClosing = false;
      freed = false;
      // Silent peers must not lock out the next one: the oldest waiting
      // connection goes; only when every one is busy answering is the new
      // one refused.
      if (open.size() >= limits.connections) closeOldestWaiting();
      if (open.size() < limits.connections) {
        std::make_shared<Connection>(*this, std::move(socket))->start();
      } else {
        error_code ignored;
        socket.close(ignored);
      }
    }
    accept();
  });
}

bool Server::Impl::closeOldestWaiting() {
  for (Connection* c : open) {
    if (c->waiting()) {
      c->close();
      return true;
    }
  }
  return false;
}

// Out of descriptors or memory: as at the connection limit, the oldest
// connection waiting on its peer makes room, so silent peers cannot keep a
// real client in the backlog until their time is up. When none waits, or
// the one just closed did not help (another thread took the descriptor),
// accepting pauses instead. Each said once per shortage.
void Server::Impl::relieve(const error_code& error) {
  if (!freed && closeOldestWaiting()) {
    freed = true;
    if (!saidClosing) {
      saidClosing = true;
      std::ostringstream where;
      where << bound;
      std::fprintf(stderr,
                   "http_kit: cannot accept on %s (%s): closing the oldest connections still "
                   "waiting for their request\n",
                   where.str().c_str(), error.message().c_str());
    }
    return accept();
  }
  freed = false;
  pauseAccepting(error);
}

// Open connections go on being served meanwhile; they free descriptors as
// they end. Said once per shortage, not once per try.
void Server::Impl::pauseAccepting(const error_code& error) {
  if (!saidPausing) {
    saidPausing = true;
    std::ostringstream where;
    where << bound;
    std::fprintf(stderr, "http_kit: not accepting on %s: %s; trying again every %d ms\n",
                 where.str().c_str(), error.message().c_str(),
                 static_cast<int>(kAcceptPause.count()));
  }
  pausing = true;
  acceptPause.expires_after(kAcceptPause);
  acceptPause.async_wait([this](const error_code& waited) {
    // A wait that was due when the acceptor closed still arrives.
    if (waited || !pausing) return;
    pausing = false;
    if (acceptor.is_open()) accept();
  });
}

Server::Server(Limits limits, Handlers handlers)
    : impl_(std::make_unique<Impl>(limits, std::move(handlers))) {}

Server::~Server() { stop(); }

void Server::start(const tcp::endpoint& endpoint, error_code& error) {
  error = {};
  if (impl_->thread.joinable()) {
    error = asio::error::already_started;
    return;
  }
  impl_->openAcceptor(endpoint, error);
  if (error) return;
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

void Server::start(const tcp::endpoint& endpoint) {
  error_code error;
  start(endpoint, error);
  if (error) {
    std::ostringstream where;
    where << "cannot listen on " << endpoint;
    throw boost::system::system_error(error, where.str());
  }
}

tcp::endpoint Server::endpoint() const { return impl_->bound; }

void Server::listen(bool on) {
  impl_->onIo([impl = impl_.get(), on] {
    if (!on) return impl->closeAcceptor();
    if (impl->acceptor.is_open()) return;
    error_code error;
    impl->openAcceptor(impl->bound, error);
    if (error) throw boost::system::system_error(error);
  });
}

void Server::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->onIo([impl = impl_.get()] {
    impl->closeAcceptor();
    const auto live = impl->open;
    for (Connection* c : live) c->close();
    impl->work.reset();
  });
  impl_->thread.join();
  impl_->mailbox->close();
}

}  // namespace orv::http_kit
