// One small HTTP/1.1 server for our servers and test peers, on Boost.Beast:
// one I/O thread, one request per connection, and every input bounded (head
// and body size, header lines, time to deliver the head, time per
// connection, open connections), so no peer can make it grow or lock others
// out. A hook decides each answer: a response Beast writes, or raw bytes,
// a hang-up, a stall or an endless answer for peers that must misbehave.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv::http_kit {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct Limits {
  std::size_t headBytes = 8192;
  std::size_t headFields = 32;  // header lines
  std::size_t bodyBytes = 65536;
  // From accept to the head's blank line: a silent peer leaves soon.
  std::chrono::milliseconds headTime{2000};
  // From accept to the close, whatever the connection does.
  std::chrono::milliseconds connectionTime{10000};
  // Open connections; one more closes the oldest that waits on its peer.
  std::size_t connections = 256;
};

// One request as it arrived.
struct Received {
  Request message;
  std::string head;  // the head's bytes as received, up to and with the blank line
};

class Answer;

// Completes a deferred answer, from any thread: the first call counts; a call
// after the connection or the server is gone does nothing.
using Respond = std::function<void(Answer)>;

// What the server sends for one request. Every answer ends the connection.
class Answer {
 public:
  // Written by Beast.
  static Answer reply(const Response& response);
  // Exactly these bytes: answers Beast would not write (another status line,
  // a cut body, bytes that are not HTTP).
  static Answer raw(std::string bytes);
  // Closes without a word.
  static Answer hangUp() { return raw({}); }
  // Sends nothing and holds the connection until the peer closes it or its
  // time is up.
  static Answer stall();
  // `bytes`, then whatever `more` gives, again and again, until the peer
  // closes or the connection's time is up.
  static Answer endless(std::string bytes, std::function<std::string()> more);
  // `bytes`, then `slowly` one byte at a time with `pause` before each, then
  // the close: a peer that is slow but never silent for long.
  static Answer trickle(std::string bytes, std::string slowly, std::chrono::milliseconds pause);
  // The answer comes later, so the server's thread never waits for it:
  // `start` runs on that thread and passes `respond` on to whoever completes
  // the answer. The connection's time limit still holds meanwhile, and a
  // peer that closes (if only its sending side) ends the connection.
  static Answer later(std::function<void(Respond)> start);

  const std::string& bytes() const { return bytes_; }
  const std::function<std::string()>& more() const { return more_; }
  bool holds() const { return hold_; }
  const std::string& slowly() const { return slowly_; }
  std::chrono::milliseconds pause() const { return pause_; }
  const std::function<void(Respond)>& deferred() const { return later_; }

 private:
  std::string bytes_;
  std::function<std::string()> more_;
  bool hold_ = false;
  std::string slowly_;
  std::chrono::milliseconds pause_{0};
  std::function<void(Respond)> later_;
};

// A response with the body, its type and length, and "Connection: close".
Response response(unsigned status, const std::string& contentType, std::string body,
                  unsigned version = 11);

// The bytes Beast writes for a response.
std::string serialize(const Response& response);

struct Handlers {
  // Optional: called once the head is in, before any body is read; an
  // answer here is the whole answer (e.g. a body that is not accepted).
  std::function<std::optional<Answer>(const Received&)> head;
  // Called with the whole request.
  std::function<Answer(const Received&)> request;
};

class Server {
 public:
  // The handlers run on the server's thread.
  Server(Limits limits, Handlers handlers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens at the endpoint (port 0: any free one) and starts the thread.
  void start(const boost::asio::ip::tcp::endpoint& endpoint, boost::system::error_code& error);
  void start(const boost::asio::ip::tcp::endpoint& endpoint);  // throws system_error
  // Where it listens (the real port).
  boost::asio::ip::tcp::endpoint endpoint() const;
  // Off: the listening socket is closed, so connects are refused; on: it
  // listens again at the same address and port. Waits until done.
  void listen(bool on);
  // Closes every connection and joins the thread.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::http_kit
