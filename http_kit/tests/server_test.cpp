// The server kit over real loopback connections: bounds, answers of every
// kind, the head hook, time limits and the connection bound.
#include "http_kit/server.h"

#include "orv/testing/child_process.h"
#include "orv/testing/eventually.h"
#include "orv/testing/raw_http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace orv::http_kit;
using namespace orv::testing;

namespace {

// Echoes the request as "METHOD TARGET BODY"; "/raw", "/hangup", "/stall",
// "/endless", "/trickle" answer with the kind of answer they name, "/head" with the
// head's bytes, "/throw" throws.
Answer echo(const Received& r) {
  const std::string target(r.message.target());
  if (target == "/raw") return Answer::raw("HTTP/1.0 200 Fine\r\nA:b\r\n\r\ncut");
  if (target == "/hangup") return Answer::hangUp();
  if (target == "/stall") return Answer::stall();
  if (target == "/endless")
    return Answer::endless("HTTP/1.1 200 OK\r\n", [] { return std::string(1000, 'x'); });
  if (target == "/trickle")
    return Answer::trickle("HTTP/1.0 200 OK\r\n\r\n", "slow", std::chrono::milliseconds(100));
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

// The processor time a process has used, user and system, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the name in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stoull(field);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
    const std::string answer = rawExchange(running.port, c.request);
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    EXPECT_EQ(bodyOf(answer), c.body);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
  }
}

TEST(HttpKit, WritesEachKindOfAnswer) {
  Running running;
  EXPECT_EQ(rawExchange(running.port, "GET /raw HTTP/1.1\r\n\r\n"),
            "HTTP/1.0 200 Fine\r\nA:b\r\n\r\ncut");
  EXPECT_EQ(rawExchange(running.port, "GET /hangup HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(serialize(response(404, "text/html", "", 10)),
            "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // The head as it came, for peers that check the bytes a client sends.
  const std::string head = "GET /head HTTP/1.1\r\nB:  spaced \r\nA: 1\r\n\r\n";
  EXPECT_EQ(bodyOf(rawExchange(running.port, head + "trailing")), head);

  // An endless answer runs until the peer leaves.
  Connection endless(running.port);
  endless.send("GET /endless HTTP/1.1\r\n\r\n");
  std::string received;
  while (received.size() < 200000) {
    const std::string more = endless.readSome();
    ASSERT_FALSE(more.empty());
    received += more;
  }
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\nxxxx", 0), 0u);
  // A trickle comes in parts, one byte each after the head, then ends.
  Connection trickle(running.port);
  trickle.send("GET /trickle HTTP/1.1\r\n\r\n");
  std::vector<std::string> parts;
  for (std::string part; !(part = trickle.readSome()).empty();) parts.push_back(part);
  std::string whole;
  for (const auto& part : parts) whole += part;
  EXPECT_EQ(whole, "HTTP/1.0 200 OK\r\n\r\nslow");
  EXPECT_GE(parts.size(), 3u);
  EXPECT_EQ(statusOf(rawExchange(running.port, "GET / HTTP/1.1\r\n\r\n")), 200);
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
      statusOf(rawExchange(running.port, "POST /refused HTTP/1.1\r\nContent-Length: 3\r\n\r\n")),
      501);
  EXPECT_EQ(bodies, 0);
  EXPECT_EQ(bodyOf(rawExchange(running.port, "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")),
            "POST /x abc");
  EXPECT_EQ(bodies, 1);
}

TEST(HttpKit, ContinuesBeforeAnAnnouncedBody) {
  Running running;
  Connection fd(running.port);
  fd.send("POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(fd.readSome(), "HTTP/1.1 100 Continue\r\n\r\n");
  fd.send("abc");
  EXPECT_EQ(bodyOf(fd.readAll()), "POST /p abc");
}

TEST(HttpKit, TimeLimitsCloseSlowPeers) {
  Limits limits;
  limits.headTime = std::chrono::milliseconds(300);
  limits.connectionTime = std::chrono::milliseconds(1500);
  Running running(limits);
  Connection silent(running.port);
  Connection halfHead(running.port);
  halfHead.send("GET / HTTP/1.1\r\nHost");
  Connection noBody(running.port);
  noBody.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  Connection stalled(running.port);
  stalled.send("GET /stall HTTP/1.1\r\n\r\n");
  for (Connection* peer : {&silent, &halfHead, &noBody, &stalled})
    EXPECT_TRUE(peer->closedByPeer());
}

TEST(HttpKit, AFullServerDropsItsOldestWaitingPeer) {
  Limits limits;
  limits.connections = 4;
  Running running(limits);
  std::vector<Connection> silent;
  for (int i = 0; i < 4; ++i) silent.emplace_back(running.port);
  // A real client still gets its answer: the oldest silent peer makes room.
  EXPECT_EQ(statusOf(rawExchange(running.port, "GET / HTTP/1.1\r\n\r\n")), 200);
  EXPECT_TRUE(silent[0].closedByPeer());
  // The others were not touched: they can still send their request.
  silent[3].send("GET /late HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bodyOf(silent[3].readAll()), "GET /late ");
}

TEST(HttpKit, AFullServerOfBusyAnswersRefusesTheNext) {
  Limits limits;
  limits.connections = 2;
  Running running(limits);
  // Endless answers to peers that do not read: both connections are busy.
  std::vector<Connection> busy;
  for (int i = 0; i < 2; ++i) {
    busy.emplace_back(running.port);
    busy.back().send("GET /endless HTTP/1.1\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Connection next(running.port);
  ASSERT_TRUE(next.connected());
  EXPECT_TRUE(next.closedByPeer());
}

TEST(HttpKit, ListensAgainAtTheSamePort) {
  Running running;
  running.server.listen(false);
  EXPECT_FALSE(Connection(running.port).connected());
  running.server.listen(true);
  EXPECT_EQ(running.server.endpoint().port(), running.port);
  EXPECT_EQ(statusOf(rawExchange(running.port, "GET / HTTP/1.1\r\n\r\n")), 200);
}

TEST(HttpKit, StopClosesHeldConnections) {
  auto running = std::make_unique<Running>();
  Connection fd(running->port);
  fd.send("GET /stall HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  running.reset();
  EXPECT_TRUE(fd.closedByPeer());
}

TEST(HttpKit, APortInUseFailsTheStart) {
  boost::system::error_code error;
  Server taken({}, {{}, echo});
  Running first;
  taken.start({boost::asio::ip::make_address("127.0.0.1"), first.port}, error);
  EXPECT_TRUE(error) << "a port in use fails the start";
  // A person reads this one: it names where the server wanted to listen.
  try {
    taken.start({boost::asio::ip::make_address("127.0.0.1"), first.port});
    ADD_FAILURE() << "a port in use fails the start";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first.port)),
              std::string::npos)
        << e.what();
  }
}

// The scarce descriptors server, limited to `limit` descriptors; its lines
// come to the test.
struct ScarceServer {
  explicit ScarceServer(int limit)
      : process({SCARCE_DESCRIPTORS_SERVER, std::to_string(limit)}, /*captureOutput=*/true) {
    const auto ready = process.readLine();
    if (ready && ready->rfind("listening on ", 0) == 0) port = std::atoi(ready->c_str() + 13);
  }
  // The server's lines until it ended.
  std::vector<std::string> stop() {
    stopped = process.stop();
    std::vector<std::string> lines;
    while (const auto line = process.readLine()) lines.push_back(*line);
    return lines;
  }
  ChildProcess process;
  int port = 0;
  int stopped = -1;
};

// What the kit says of a shortage, from the server's lines: how many times it
// paused and how many times it closed connections, and the lines it did not
// expect.
struct ShortageLines {
  int pausing = 0;
  int closing = 0;
  std::vector<std::string> other;
};

ShortageLines shortageLines(const std::vector<std::string>& lines, int port) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  ShortageLines said;
  for (const auto& line : lines) {
    if (line ==
        "http_kit: not accepting on " + where + ": Too many open files; trying again every 250 ms")
      ++said.pausing;
    else if (line == "http_kit: cannot accept on " + where +
                         " (Too many open files): closing the oldest connections still "
                         "waiting for their request")
      ++said.closing;
    else
      said.other.push_back(line);
  }
  return said;
}

// A peer holds more connections than the server may open descriptors, each
// busy with an answer that waits: the server stops accepting for a while
// instead of trying again at once, says so, serves what it holds and accepts
// again when descriptors are free.
TEST(HttpKit, RunningOutOfDescriptorsPausesAccepting) {
  ScarceServer server(64);
  ASSERT_GT(server.port, 0);
  const int port = server.port;

  std::vector<Connection> held;
  for (int i = 0; i < 80; ++i) {
    held.emplace_back(port);
    ASSERT_TRUE(held.back().connected()) << i;
    held.back().send("GET /wait HTTP/1.1\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A server that tries again at once spends a whole core here; a slow
  // machine only gives it less.
  const double before = cpuSeconds(server.process.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double used = cpuSeconds(server.process.pid()) - before;
  EXPECT_LT(used, 0.75) << "processor seconds in 1.5 s while out of descriptors";

  // The first connection was accepted: it is answered meanwhile.
  ::kill(server.process.pid(), SIGUSR1);
  EXPECT_EQ(bodyOf(held.front().readAll()), "/wait");

  held.clear();
  EXPECT_EQ(bodyOf(rawExchange(port, "GET /after HTTP/1.1\r\n\r\n")), "/after");

  const auto said = shortageLines(server.stop(), port);
  ASSERT_EQ(server.stopped, 0);
  // Once per shortage; answering a held connection may end one and the
  // backlog start the next.
  EXPECT_GE(said.pausing, 1);
  EXPECT_TRUE(said.other.empty()) << said.other.front();
}

// Out of descriptors, with silent peers holding them: as at the connection
// limit, the oldest silent peer makes room, so a real client is answered at
// once rather than after every silent peer ahead of it has timed out.
TEST(HttpKit, RunningOutOfDescriptorsDropsTheOldestSilentPeer) {
  ScarceServer server(64);
  ASSERT_GT(server.port, 0);
  const int port = server.port;

  std::vector<Connection> silent;
  for (int i = 0; i < 300; ++i) {
    silent.emplace_back(port);
    ASSERT_TRUE(silent.back().connected()) << i;
  }
  // Every silent peer is left 60 s for its head: only dropping them lets
  // this one in within the bound.
  EXPECT_EQ(bodyOf(rawExchange(port, "GET /fresh HTTP/1.1\r\n\r\n", 5s)), "/fresh");
  EXPECT_TRUE(silent.front().closedByPeer());
  // The newest silent peer was not touched: it can still send its request.
  silent.back().send("GET /late HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bodyOf(silent.back().readAll()), "/late");

  silent.clear();
  const auto said = shortageLines(server.stop(), port);
  ASSERT_EQ(server.stopped, 0);
  EXPECT_GE(said.closing, 1);
  EXPECT_TRUE(said.other.empty()) << said.other.front();
}

// A deferred answer is completed by another thread; meanwhile the server's
// thread answers everyone else. A late completion (the connection's time up,
// the server gone) is dropped.
TEST(HttpKit, DeferredAnswersHoldUpNoOtherRequest) {
  std::mutex mutex;
  std::map<std::string, Respond> pending;  // by target
  Handlers handlers{{}, [&](const Received& r) {
                      const std::string target(r.message.target());
                      if (target.rfind("/later/", 0) != 0) return echo(r);
                      return Answer::later([&, target](Respond respond) {
                        std::lock_guard<std::mutex> lock(mutex);
                        pending[target] = std::move(respond);
                      });
                    }};
  const auto waiting = [&](std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    return pending.size() == count;
  };
  const auto completion = [&](const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex);
    return pending.at(target);
  };
  // Time enough for any machine, but on the server whose connection has to
  // run out of it; its head may come as late as it likes.
  Limits limits;
  limits.connectionTime = std::chrono::seconds(60);
  auto running = std::make_unique<Running>(limits, handlers);
  Limits brief;
  brief.headTime = std::chrono::seconds(60);
  brief.connectionTime = std::chrono::milliseconds(300);
  Running quick(brief, handlers);

  Connection first(running->port), orphan(running->port), expired(quick.port);
  first.send("GET /later/first HTTP/1.1\r\n\r\n");
  orphan.send("GET /later/orphan HTTP/1.1\r\n\r\n");
  expired.send("GET /later/expired HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(orv::testing::eventually([&] { return waiting(3); }));
  EXPECT_EQ(bodyOf(rawExchange(running->port, "GET /now HTTP/1.1\r\n\r\n")), "GET /now ");

  std::thread([respond = completion("/later/first")] {
    respond(Answer::reply(response(200, "text/plain", "done")));
    respond(Answer::reply(response(500, "text/plain", "second")));  // only the first counts
  }).join();
  const std::string answer = first.readAll();
  EXPECT_EQ(statusOf(answer), 200);
  EXPECT_EQ(bodyOf(answer), "done");

  // Its time is up first: closed, and the late answer goes nowhere.
  EXPECT_TRUE(expired.closedByPeer());
  completion("/later/expired")(Answer::reply(response(200, "text/plain", "late")));
  EXPECT_EQ(bodyOf(rawExchange(quick.port, "GET /next HTTP/1.1\r\n\r\n")), "GET /next ");
  // The server is gone before the answer.
  const Respond forOrphan = completion("/later/orphan");
  running.reset();
  EXPECT_TRUE(orphan.closedByPeer());
  forOrphan(Answer::reply(response(200, "text/plain", "orphan")));
}

// A peer that gives up on its deferred answer (closes) frees its place at
// once: a full server whose answers nobody waits for any more takes the
// next peer rather than refusing it until their time is up.
TEST(HttpKit, APeerThatLeavesItsDeferredAnswerFreesItsPlace) {
  std::mutex mutex;
  std::vector<Respond> pending;
  Limits limits;
  limits.connections = 4;
  limits.connectionTime = std::chrono::seconds(60);
  Running running(limits, {{}, [&](const Received& r) {
                             if (r.message.target() != "/later") return echo(r);
                             return Answer::later([&](Respond respond) {
                               std::lock_guard<std::mutex> lock(mutex);
                               pending.push_back(std::move(respond));
                             });
                           }});
  {
    std::vector<Connection> leaving;
    for (int i = 0; i < 4; ++i) {
      leaving.emplace_back(running.port);
      leaving.back().send("GET /later HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(orv::testing::eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return pending.size() == 4;
    }));
  }
  // Refused while the server has not yet seen them go, answered once it has.
  EXPECT_TRUE(orv::testing::eventually(
      [&] { return statusOf(rawExchange(running.port, "GET / HTTP/1.1\r\n\r\n")) == 200; }));
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& respond : pending) respond(Answer::reply(response(200, "text/plain", "late")));
}
