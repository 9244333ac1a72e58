// Page reads and writes against the device simulator on loopback.
#include "RavennaDeviceConfiguration.h"
#include "access_test_support.h"

#include "DeviceSimulator.h"
#include "orv/testing/loopback_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

using namespace Keystrand;
using Conf = RavennaDeviceConfiguration;
using devsim::DeviceSimulator;
using devsim::Fault;
using devsim::Scenario;

namespace {

const char kScenario[] = R"(
[/config.htm]
CONFIG_PARAM_DEVICE_DEVICE_NAME: My%20Device
CONFIG_PARAM_AUDIO_SERVER_STREAM_1_ENABLE: 1
CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME: Stage%20Mix
[/statistic.htm]
STATISTIC_PARAM_STATUS: 268435456
STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY1: ${ADDRESS}
[/sessions.htm]
S_NUM: 1
S_1: Studio%20A#192.168.1.50#4711#192.168.1.50#2#0
)";

using Fetch = std::function<void(const std::string&, unsigned short, ParameterMap&)>;
using Write = std::function<void(const std::string&, unsigned short, const ParameterMap&)>;

// Runs `call` and returns the message of the exception it throws ("" when
// it does not throw).
template <typename Call>
std::string failureOf(Call call) {
  // Only exceptions derived from std::exception are turned into a message; any other exception
  // leaves this helper and fails the test.
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The head that every request starts with, before its parameter lines and
// the empty line that ends it.
std::string requestHead(const std::string& page, const std::string& host) {
  // The head ends with the Connection line but has no blank line. Callers append "\r\n" for a
  // read, or the parameter lines and then "\r\n" for a write, to get the exact bytes the device
  // logs.
  return "GET " + page + " HTTP/1.1\r\nHost: " + host +
         "\r\nAccept: text/*,*/*\r\nContent-Length: 0\r\nConnection: close\r\n";
}

// gtest builds a new fixture for each test, so every test starts with its own simulator, an empty
// request log and no faults.
class Requests : public ::testing::Test {
 protected:
  // Declared before the simulator, so it is constructed first and destroyed last;
  // RequestsLogNothingOfTheirOwn checks that it stays empty.
  orv::testing::LogFile log;
  DeviceSimulator device{Scenario::fromText(kScenario)};

  // Plain "address:port" form. The IPv6 test builds its bracketed Host value itself.
  std::string host() const { return device.address() + ":" + std::to_string(device.port()); }

  // Any failure of the read throws straight through to the test. Each call starts from a fresh
  // map.
  ParameterMap fetchConfig() {
    ParameterMap out;
    Conf::fetchDeviceConfiguration(device.address(), device.port(), out);
    return out;
  }

  // The map is pre-filled so that the emptiness check proves a failed read clears it, rather than
  // just leaving it untouched. Returns "" if the read does not throw.
  std::string failedConfigRead() {
    ParameterMap out{{"STALE", "1"}};
    const std::string message =
        failureOf([&] { Conf::fetchDeviceConfiguration(device.address(), device.port(), out); });
    EXPECT_TRUE(out.empty()) << "a failed read leaves its map empty";
    return message;
  }

  // The parameter lines of the only request the device received.
  devsim::HeaderLines onlyRequestHeaders() {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void. With no request at all, this returns empty header lines.
    const auto requests = device.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? devsim::HeaderLines{} : requests[0].headers;
  }
};

}  // namespace

// Each fetch replaces the whole map. The stale OLD entry is gone, and the transport names
// Content-Type, Content-Length and Connection never reach the map, even though other header names
// do (see the cases at 146).
TEST_F(Requests, ReadsEachPageIntoItsMap) {
  const struct {
    Fetch fetch;
    const char* page;
    const char* name;
    std::string value;
  } cases[] = {
      {Conf::fetchDeviceConfiguration, "/config.htm", "CONFIG_PARAM_DEVICE_DEVICE_NAME",
       "My Device"},
      {Conf::fetchDeviceStatistics, "/statistic.htm", "STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY1",
       "127.0.0.1"},
      {Conf::fetchDeviceSessions, "/sessions.htm", "S_1",
       "Studio A#192.168.1.50#4711#192.168.1.50#2#0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    // Cleared for each page so that the count of 1 below belongs to this fetch alone.
    device.clearRequests();
    ParameterMap out{{"OLD", "x"}};
    c.fetch(device.address(), device.port(), out);
    EXPECT_EQ(out.at(c.name), c.value);
    EXPECT_EQ(out.count("OLD"), 0u);
    EXPECT_EQ(out.count("Content-Type"), 0u);
    EXPECT_EQ(out.count("Content-Length"), 0u);
    EXPECT_EQ(out.count("Connection"), 0u);
    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, std::string("GET ") + c.page + " HTTP/1.1");
  }
  // 3 is the number of /config.htm lines in kScenario; no transport header is added to them.
  EXPECT_EQ(fetchConfig().size(), 3u);
}

// Uses the shipped full-size scenario. The map size must equal the page's line count, so every
// line survives within the answer-head size bound. This includes slots whose value is empty, such
// as the stream 32 URL.
TEST(RequestsOfAModel, AWholeDevicePageFitsTheSizeBound) {
  orv::testing::LogFile log;
  DeviceSimulator device(Scenario::shipped("zandrel16.scn"));
  ParameterMap config;
  ParameterMap statistics;
  Conf::fetchDeviceConfiguration(device.address(), device.port(), config);
  Conf::fetchDeviceStatistics(device.address(), device.port(), statistics);
  EXPECT_EQ(config.size(), device.state().page("/config.htm")->lines.size());
  EXPECT_EQ(config.at("CONFIG_PARAM_DEVICE_DEVICE_NAME"), "ZANDREL.16 Stage Left");
  EXPECT_EQ(config.at("CONFIG_PARAM_AUDIO_CLIENT_STREAM_32_URL"), "");
  EXPECT_EQ(statistics.at("STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY1"), "127.0.0.1");
}

TEST_F(Requests, SendsTheRequestHeadInOrder) {
  fetchConfig();
  const auto requests = device.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compared as raw bytes, so the header order, the blank line ending the head and the absence of
  // any body are all checked.
  EXPECT_EQ(requests[0].raw, requestHead("/config.htm", host()) + "\r\n");
}

// The cases cover several parsing rules. A value is split at the first colon only ("X:1:2" gives
// "1:2"). Names and values are trimmed of spaces and tabs. Blank and colon-less lines are skipped.
// The first of two duplicate names wins. Nothing after the blank line is read. HTTP/1.0 and free
// reason phrases are accepted.
TEST_F(Requests, ParsesHeaderLinesOfAnAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    ParameterMap expected;
  };
  const Case cases[] = {
      {"decoded values, colons in values, body ignored",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCONFIG_PARAM_DEVICE_DEVICE_NAME: "
       "My%20Device\r\n"
       "X:1:2\r\n\r\nBODY: not a parameter\r\n",
       {{"CONFIG_PARAM_DEVICE_DEVICE_NAME", "My Device"}, {"X", "1:2"}}},
      {"first of two lines with the same name wins",
       "HTTP/1.1 200 OK\r\nA: first\r\nA: second\r\n\r\n",
       {{"A", "first"}}},
      {"name and colon only, blank line, line without colon",
       "HTTP/1.1 200 OK\r\nEMPTY:\r\n   \r\nNO COLON HERE\r\n  B  :  spaced value \t\r\n\r\n",
       {{"EMPTY", ""}, {"B", "spaced value"}}},
      {"every other header name becomes a parameter",
       "HTTP/1.0 200 OK\r\nServer: tiny\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       {{"Server", "tiny"}}},
      {"no header lines at all", "HTTP/1.1 200 OK\r\n\r\n", {}},
      {"status line with extra words", "HTTP/1.1 200 Fine Thanks\r\nK: v\r\n\r\n", {{"K", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw bytes replace the simulator's generated answer for this page on later requests.
    device.setRawAnswer("/config.htm", c.answer);
    EXPECT_EQ(fetchConfig(), c.expected);
  }
}

// A loopback device that answers one request in pieces, pausing between
// them so that each arrives on its own, then closes.
class PiecemealDevice {
 public:
  // The members are built in declaration order: pieces_, then listener_, then thread_. The thread
  // therefore starts only once the pieces and the listening socket exist.
  explicit PiecemealDevice(std::vector<std::string> pieces)
      : pieces_(std::move(pieces)), listener_(1), thread_([this] { answer(); }) {}
  // answer() returns as soon as accept fails. The listener is shut down before the join so that
  // the thread can end even if no client ever connected.
  ~PiecemealDevice() {
    listener_.shutdown();
    thread_.join();
  }
  unsigned short port() const { return listener_.port(); }

 private:
  void answer() {
    // Accepts a single connection only; one request is answered per instance.
    const int fd = accept(listener_.fd(), nullptr, nullptr);
    if (fd < 0) return;
    const int on = 1;
    // TCP_NODELAY turns off Nagle's algorithm, so each small piece is sent at once instead of
    // being merged with the next one.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string request;
    char chunk[1024];
    // Reads until the blank line that ends the request head. The client's Content-Length of 0
    // means no body follows.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      request.append(chunk, static_cast<std::size_t>(got));
    }
    for (const auto& piece : pieces_) {
      // The pause comes before every piece, including the first, so the client is already waiting
      // in its read each time.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the remaining
      // pieces are then dropped.
      if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    }
    close(fd);
  }

  std::vector<std::string> pieces_;
  orv::testing::LoopbackListener listener_;
  std::thread thread_;
};

// Splits fall inside CR LF pairs, between header lines and inside the blank line. In the last two
// cases, bytes after the head must be ignored, even when they look like another header block, as
// "B: body" does.
TEST_F(Requests, AnswersArrivingInPiecesAreReadWhole) {
  struct Case {
    std::vector<std::string> pieces;
    ParameterMap expected;
  };
  const Case cases[] = {
      {{"HTTP/1.1 200 OK\r", "\nA: 1\r\n\r\n"}, {{"A", "1"}}},
      {{"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "\r\n"}, {{"A", "1"}}},
      {{"HTTP/1.1 200 OK\r\nA: 1\r", "\n\r\n"}, {{"A", "1"}}},
      {{"HTTP/1.1 200 OK\r\nA: 1\r\n", "\r", "\nbody"}, {{"A", "1"}}},
      {{"HTTP/1.1 200 OK\r\nA: 1\r\n\r", "\nB: body\r\n\r\n"}, {{"A", "1"}}},
      {{"HTTP/1.1 200 OK\r\n", "\r\n"}, {}},  // no header lines at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pieces));
    PiecemealDevice piecemeal(c.pieces);
    ParameterMap out;
    EXPECT_EQ(
        failureOf([&] { Conf::fetchDeviceConfiguration("127.0.0.1", piecemeal.port(), out); }), "");
    EXPECT_EQ(out, c.expected);
  }
}

// Each of these fails the read. A non-200 code is reported by number. A first word that is not an
// upper-case HTTP version, or a status line with no numeric code, is quoted back in the message. A
// head of 2 times kMaxAnswerHead bytes with no line end stops at the size bound.
TEST_F(Requests, BadStatusLinesFailTheRead) {
  struct Case {
    std::string answer;
    std::string message;
  };
  const Case cases[] = {
      {"HTTP/1.0 404 Not Found\r\n\r\n", "Response returned with status code: 404"},
      {"HTTP/1.1 500 Internal Server Error\r\nA: 1\r\n\r\n",
       "Response returned with status code: 500"},
      {"ICY 200 OK\r\nA: 1\r\n\r\n", "Invalid/unexpected http response type:ICY"},
      {"HTTP/1.1 OK\r\nA: 1\r\n\r\n", "Invalid/unexpected http response type:HTTP/1.1"},
      {"http/1.1 200 OK\r\nA: 1\r\n\r\n", "Invalid/unexpected http response type:http/1.1"},
      {std::string(2 * DeviceRequestLimits::kMaxAnswerHead, 'x'),
       "read_until: answer head larger than " +
           std::to_string(DeviceRequestLimits::kMaxAnswerHead) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    device.setRawAnswer("/config.htm", c.answer);
    EXPECT_EQ(failedConfigRead(), c.message);
  }
}

TEST_F(Requests, MisbehavingDevicesFailTheRead) {
  struct Case {
    Fault fault;
    std::string messageStart;
  };
  const Case cases[] = {
      {Fault::NotFound, "Response returned with status code: 404"},
      {Fault::Garbage, "read_until"},        // ends without a line end
      {Fault::Hangup, "read_until"},         // closes without a word
      {Fault::EndlessHeader, "read_until"},  // header block over the size bound
      {Fault::Refuse, "connect"},
  };
  // After each fault is cleared, a full read must succeed again, so no fault carries over into the
  // next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    device.setFault(c.fault);
    const std::string message = failedConfigRead();
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with messageStart.
    EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
    device.clearFaults();
    EXPECT_EQ(fetchConfig().size(), 3u) << "the device answers again";
  }
}

// Only /statistic.htm stalls. The read must give up no sooner than one step timeout and well
// before four, the upper bound leaving room for scheduling. The unaffected config page then still
// reads.
TEST_F(Requests, AStalledDeviceFailsWithinTheTimeLimit) {
  device.setFault("/statistic.htm", Fault::Stall);
  const auto start = std::chrono::steady_clock::now();
  ParameterMap out;
  const std::string message =
      failureOf([&] { Conf::fetchDeviceStatistics(device.address(), device.port(), out); });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(message.rfind("read_until", 0), 0u) << message;
  EXPECT_NE(message.find("timed out"), std::string::npos) << message;
  EXPECT_GE(elapsed, DeviceRequestLimits::kStepTimeout);
  EXPECT_LT(elapsed, 4 * DeviceRequestLimits::kStepTimeout);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(fetchConfig().size(), 3u) << "other pages are still served";
}

// Host names, an empty text, an address with a port, a bracketed form and an out-of-range octet
// are all refused. A read fails with "Invalid argument" and clears its map; a write only has to
// fail.
TEST_F(Requests, AddressesAreLiteralsOnly) {
  for (const char* address : {"localhost", "", "127.0.0.1:80", "[::1]", "300.1.1.1"}) {
    SCOPED_TRACE(address);
    ParameterMap out{{"STALE", "1"}};
    EXPECT_EQ(failureOf([&] { Conf::fetchDeviceConfiguration(address, device.port(), out); }),
              "Invalid argument");
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(failureOf([&] {
                   Conf::saveDeviceConfiguration(address, device.port(), {{"A", "1"}});
                 }).empty());
  }
  // Texts that the address parser would take for a literal, but that would
  // add lines to the Host line.
  for (const std::string& address :
       {std::string("127.0.0.1\0\r\nX-Injected: 1", 25), std::string("::1%0\r\nX-Injected: 1"),
        std::string("127.0.0.1\0", 10)}) {
    SCOPED_TRACE(address);
    ParameterMap out{{"STALE", "1"}};
    EXPECT_EQ(failureOf([&] { Conf::fetchDeviceConfiguration(address, device.port(), out); }),
              "Invalid argument");
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(failureOf([&] {
                Conf::saveDeviceConfiguration(address, device.port(), {{"A", "1"}});
              }),
              "Invalid argument");
  }
  // Every one of these calls was refused before any request reached the simulator.
  EXPECT_TRUE(device.requests().empty());
}

TEST_F(Requests, IPv6DevicesGetABracketedHostLine) {
  std::unique_ptr<DeviceSimulator> v6;
  // If no simulator can be started on ::1, GTEST_SKIP ends the test here as skipped rather than
  // failed.
  try {
    v6 = std::make_unique<DeviceSimulator>(Scenario::fromText(kScenario), 0, "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  ParameterMap out;
  Conf::fetchDeviceConfiguration("::1", v6->port(), out);
  EXPECT_EQ(out.at("CONFIG_PARAM_DEVICE_DEVICE_NAME"), "My Device");
  const auto requests = v6->requests();
  ASSERT_EQ(requests.size(), 1u);
  // An IPv6 literal is wrapped in brackets before ":port" in the Host line.
  EXPECT_EQ(requests[0].raw,
            requestHead("/config.htm", "[::1]:" + std::to_string(v6->port())) + "\r\n");
}

// The parameters are given STREAM_NAME first but sent ENABLE first, because lines follow the map's
// key order, not the initializer's. The device stores the encoded "a%20b", and a read decodes it
// back to "a b".
TEST_F(Requests, WritesSendOneLinePerParameterInMapOrder) {
  Conf::saveDeviceConfiguration(device.address(), device.port(),
                                {{"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME", "a b"},
                                 {"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_ENABLE", "1"}});
  const auto requests = device.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].raw, requestHead("/save.htm", host()) +
                                 "CONFIG_PARAM_AUDIO_SERVER_STREAM_1_ENABLE: 1\r\n"
                                 "CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME: a%20b\r\n"
                                 "\r\n");
  // The device applied it, and a read gives the text back decoded.
  EXPECT_EQ(device.value("/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME"), "a%20b");
  EXPECT_EQ(fetchConfig().at("CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME"), "a b");
}

// Encoding depends on the whole name, not a prefix: CLIENT_STREAM_3_URL is encoded but
// CLIENT_STREAM_3_URL_PHY1 is not. Letters, digits and '-' stay as they are, while ':' becomes
// %3A, '/' becomes %2F, ' ' becomes %20 and '_' becomes %5F. For example, "a b_c" becomes
// "a%20b%5Fc".
TEST_F(Requests, OnlySomeParametersArePercentEncoded) {
  const std::pair<std::string, bool> names[] = {
      {"CONFIG_PARAM_DEVICE_DEVICE_NAME", true},
      {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_7_STREAM_NAME", true},
      {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_3_URL", true},
      {"CONFIG_PARAM_AUDIO_SERVER_STREAM_3_URL", false},
      {"CONNECT_PARAM_STREAM_URL", false},
      {"CONNECT_SAP_PARAM_STREAM_HASH", true},
      {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_3_URL_PHY1", false},
      {"X_DEVICE_NAMES", false},
      {"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_IP_ADDRESS_DST", false},
  };
  const std::string value = "rtsp://h:8554/by-name/a b_c";
  const std::string encoded = "rtsp%3A%2F%2Fh%3A8554%2Fby-name%2Fa%20b%5Fc";
  for (const auto& [name, isEncoded] : names) {
    SCOPED_TRACE(name);
    device.clearRequests();
    Conf::saveDeviceConfiguration(device.address(), device.port(), {{name, value}});
    // The single parameter line is the last header line, after the fixed head lines.
    EXPECT_EQ(onlyRequestHeaders().back(), std::make_pair(name, isEncoded ? encoded : value));
  }
}

TEST_F(Requests, WritesGoToTheirPages) {
  const struct {
    Write write;
    const char* page;
  } cases[] = {
      {Conf::saveDeviceConfiguration, "/save.htm"},
      {Conf::connectDeviceStream, "/connect.htm"},
      {Conf::connectDeviceStreamSap, "/connectsap.htm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    device.clearRequests();
    // The same one-parameter map goes to all three writes; only the target page is checked here.
    c.write(device.address(), device.port(), {{"CONNECT_SAP_PARAM_STREAM_ID", "3"}});
    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].page, c.page);
  }
}

// A CR or LF in a name, or in a value that is sent unencoded, fails the write. This holds even
// when another parameter in the same map is fine, as in the last case.
TEST_F(Requests, LineBreaksInParameterTextsFailBeforeConnecting) {
  const ParameterMap cases[] = {
      {{"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_IP_ADDRESS_DST", "239.1.1.1\r\nCONFIG_PARAM_EVIL: 1"}},
      {{"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_IP_ADDRESS_DST", "239.1.1.1\n"}},
      {{"A\rB", "1"}},
      {{"OK", "1"}, {"Z\n", "1"}},
  };
  for (const auto& parameters : cases) {
    EXPECT_FALSE(failureOf([&] {
                   Conf::saveDeviceConfiguration(device.address(), device.port(), parameters);
                 }).empty());
  }
  // None of the four rejected writes opened a connection.
  EXPECT_TRUE(device.requests().empty());
  // An encoded value may hold line breaks: they travel as %0D%0A.
  Conf::saveDeviceConfiguration(device.address(), device.port(),
                                {{"CONFIG_PARAM_DEVICE_DEVICE_NAME", "a\r\nb"}});
  EXPECT_EQ(onlyRequestHeaders().back().second, "a%0D%0Ab");
}

// A refused connection fails at connect, before the simulator logs any request. The other faults
// fail only after the request has been received.
TEST_F(Requests, AFailedWriteReportsTheDevicesAnswer) {
  struct Case {
    Fault fault;
    std::string messageStart;
    bool reachedDevice;
  };
  const Case cases[] = {
      {Fault::NotFound, "Response returned with status code: 404", true},
      {Fault::Hangup, "read_until", true},
      {Fault::Garbage, "read_until", true},
      {Fault::Refuse, "connect", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    device.clearRequests();
    device.setFault(c.fault);
    const std::string message = failureOf([&] {
      Conf::saveDeviceConfiguration(device.address(), device.port(), {{"A", "1"}});
    });
    EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
    EXPECT_EQ(device.requests().size(), c.reachedDevice ? 1u : 0u);
    device.clearFaults();
  }
}

// Covers a successful read, a write and a failed read; none of them adds anything to the fixture's
// log.
TEST_F(Requests, RequestsLogNothingOfTheirOwn) {
  fetchConfig();
  Conf::saveDeviceConfiguration(device.address(), device.port(), {{"A", "1"}});
  device.setFault(Fault::NotFound);
  failedConfigRead();
  EXPECT_TRUE(log.messages().empty());
}

// Each thread writes its own stream name, so threads never overwrite each other's values, and each
// counts failures in its own slot, so the counters are not shared. Expected total: 2 × 4 × 20 =
// 160 requests.
TEST_F(Requests, RequestsRunOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name =
          "CONFIG_PARAM_AUDIO_SERVER_STREAM_" + std::to_string(t + 2) + "_STREAM_NAME";
      for (int round = 0; round < kRounds; ++round) {
        try {
          Conf::saveDeviceConfiguration(device.address(), device.port(),
                                        {{name, "thread " + std::to_string(t)}});
          ParameterMap config;
          Conf::fetchDeviceConfiguration(device.address(), device.port(), config);
          // at() throws if the name is missing, and the catch below counts that as a failure too.
          if (config.at(name) != "thread " + std::to_string(t)) ++failures[t];
        } catch (const std::exception&) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(device.requests().size(), 2u * kThreads * kRounds);
}
