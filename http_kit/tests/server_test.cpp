// The server kit over real loopback connections: bounds, answers of every
// kind, the head hook, time limits and the connection bound.
#include "http_kit/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace orv::http_kit;

namespace {

// A connected loopback socket (-1 when refused); reads give up after 20 s.
int connectTo(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Everything until the server closes (or the read time is up).
std::string readAll(int fd) {
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, n);
  return received;
}

std::string roundTrip(unsigned short port, const std::string& request) {
  const int fd = connectTo(port);
  if (fd < 0) return "refused";
  sendAll(fd, request);
  std::string answer = readAll(fd);
  ::close(fd);
  return answer;
}

// True when the server closes the connection before the read time is up.
bool closedByServer(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Echoes the request as "METHOD TARGET BODY"; "/raw", "/hangup", "/stall",
// "/endless" answer with the kind of answer they name, "/head" with the
// head's bytes, "/throw" throws.
Answer echo(const Received& r) {
  const std::string target(r.message.target());
  if (target == "/raw") return Answer::raw("HTTP/1.0 200 Fine\r\nA:b\r\n\r\ncut");
  if (target == "/hangup") return Answer::hangUp();
  if (target == "/stall") return Answer::stall();
  if (target == "/endless")
    return Answer::endless("HTTP/1.1 200 OK\r\n", [] { return std::string(1000, 'x'); });
  if (target == "/head") return Answer::reply(response(200, "text/plain", r.head));
  if (target == "/throw") throw std::runtime_error("hook failed");
  return Answer::reply(
      response(200, "text/plain",
               std::string(r.message.method_string()) + " " + target + " " + r.message.body()));
}

struct Running {
  explicit Running(Limits limits = {}, Handlers handlers = {{}, echo})
      : server(limits, std::move(handlers)) {
    server.start({boost::asio::ip::make_address("127.0.0.1"), 0});
    port = server.endpoint().port();
  }
  Server server;
  unsigned short port = 0;
};

int statusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

std::string bodyOf(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace

TEST(HttpKit, AnswersAndRefusesRequests) {
  Running running;
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
  };
  std::string manyLines = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 40; ++i) manyLines += "X-" + std::to_string(i) + ": y\r\n";
  const Case cases[] = {
      {"plain GET", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 200, "GET /a "},
      {"POST with a body", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 200,
       "POST /p hello"},
      {"chunked body",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       "POST /c abc"},
      {"HTTP/1.0", "GET /old HTTP/1.0\r\n\r\n", 200, "GET /old "},
      {"not HTTP", "HELLO\r\n\r\n", 400, "Bad request\n"},
      {"line feeds only", "GET / HTTP/1.1\nHost: x\n\n", 400, "Bad request\n"},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431,
       "Headers too large\n"},
      {"too many header lines", manyLines + "\r\n", 400, "Bad request\n"},
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413,
       "Body too large\n"},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" +
           std::string(0x10001, 'a') + "\r\n0\r\n\r\n",
       413, "Body too large\n"},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "Bad Content-Length\n"},
      {"hook throws", "GET /throw HTTP/1.1\r\n\r\n", 500, "Internal error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = roundTrip(running.port, c.request);
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    EXPECT_EQ(bodyOf(answer), c.body);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
  }
}

TEST(HttpKit, WritesEachKindOfAnswer) {
  Running running;
  EXPECT_EQ(roundTrip(running.port, "GET /raw HTTP/1.1\r\n\r\n"),
            "HTTP/1.0 200 Fine\r\nA:b\r\n\r\ncut");
  EXPECT_EQ(roundTrip(running.port, "GET /hangup HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(serialize(response(404, "text/html", "", 10)),
            "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // The head as it came, for peers that check the bytes a client sends.
  const std::string head = "GET /head HTTP/1.1\r\nB:  spaced \r\nA: 1\r\n\r\n";
  EXPECT_EQ(bodyOf(roundTrip(running.port, head + "trailing")), head);

  // An endless answer runs until the peer leaves.
  const int endless = connectTo(running.port);
  sendAll(endless, "GET /endless HTTP/1.1\r\n\r\n");
  std::string received;
  char buffer[4096];
  while (received.size() < 200000) {
    const ssize_t n = ::recv(endless, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    received.append(buffer, n);
  }
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\nxxxx", 0), 0u);
  ::close(endless);
  EXPECT_EQ(statusOf(roundTrip(running.port, "GET / HTTP/1.1\r\n\r\n")), 200);
}

TEST(HttpKit, HeadHookAnswersBeforeTheBody) {
  std::atomic<int> bodies{0};
  Running running({}, {[](const Received& r) -> std::optional<Answer> {
                         if (r.message.target() == "/refused")
                           return Answer::reply(response(501, "text/plain", "no\n"));
                         return std::nullopt;
                       },
                       [&bodies](const Received& r) {
                         ++bodies;
                         return echo(r);
                       }});
  EXPECT_EQ(
      statusOf(roundTrip(running.port, "POST /refused HTTP/1.1\r\nContent-Length: 3\r\n\r\n")),
      501);
  EXPECT_EQ(bodies, 0);
  EXPECT_EQ(bodyOf(roundTrip(running.port, "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")),
            "POST /x abc");
  EXPECT_EQ(bodies, 1);
}

TEST(HttpKit, ContinuesBeforeAnAnnouncedBody) {
  Running running;
  const int fd = connectTo(running.port);
  sendAll(fd, "POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  char buffer[256];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, n), "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(fd, "abc");
  EXPECT_EQ(bodyOf(readAll(fd)), "POST /p abc");
  ::close(fd);
}

TEST(HttpKit, TimeLimitsCloseSlowPeers) {
  Limits limits;
  limits.headTime = std::chrono::milliseconds(300);
  limits.connectionTime = std::chrono::milliseconds(1500);
  Running running(limits);
  const int silent = connectTo(running.port);
  const int halfHead = connectTo(running.port);
  sendAll(halfHead, "GET / HTTP/1.1\r\nHost");
  const int noBody = connectTo(running.port);
  sendAll(noBody, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  const int stalled = connectTo(running.port);
  sendAll(stalled, "GET /stall HTTP/1.1\r\n\r\n");
  for (const int fd : {silent, halfHead, noBody, stalled}) {
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
  }
}

TEST(HttpKit, AFullServerDropsItsOldestWaitingPeer) {
  Limits limits;
  limits.connections = 4;
  Running running(limits);
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(connectTo(running.port));
  // A real client still gets its answer: the oldest silent peer makes room.
  EXPECT_EQ(statusOf(roundTrip(running.port, "GET / HTTP/1.1\r\n\r\n")), 200);
  EXPECT_TRUE(closedByServer(silent[0]));
  // The others were not touched: they can still send their request.
  sendAll(silent[3], "GET /late HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bodyOf(readAll(silent[3])), "GET /late ");
  for (const int fd : silent) ::close(fd);
}

TEST(HttpKit, AFullServerOfBusyAnswersRefusesTheNext) {
  Limits limits;
  limits.connections = 2;
  Running running(limits);
  // Endless answers to peers that do not read: both connections are busy.
  std::vector<int> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(connectTo(running.port));
    sendAll(busy.back(), "GET /endless HTTP/1.1\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int next = connectTo(running.port);
  ASSERT_GE(next, 0);
  EXPECT_TRUE(closedByServer(next));
  ::close(next);
  for (const int fd : busy) ::close(fd);
}

TEST(HttpKit, ListensAgainAtTheSamePort) {
  Running running;
  running.server.listen(false);
  EXPECT_EQ(roundTrip(running.port, "GET / HTTP/1.1\r\n\r\n"), "refused");
  running.server.listen(true);
  EXPECT_EQ(running.server.endpoint().port(), running.port);
  EXPECT_EQ(statusOf(roundTrip(running.port, "GET / HTTP/1.1\r\n\r\n")), 200);
}

TEST(HttpKit, StopClosesHeldConnections) {
  auto running = std::make_unique<Running>();
  const int fd = connectTo(running->port);
  sendAll(fd, "GET /stall HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  running.reset();
  EXPECT_TRUE(closedByServer(fd));
  ::close(fd);
  boost::system::error_code error;
  Server taken({}, {{}, echo});
  Running first;
  taken.start({boost::asio::ip::make_address("127.0.0.1"), first.port}, error);
  EXPECT_TRUE(error) << "a port in use fails the start";
}
