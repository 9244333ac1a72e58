// The shared test helpers against each other: the recording server keeps the
// exact request bytes and the raw round trip splits its answer; loopback
// listeners close what they open; event logs wait for other threads.
#include "orv/testing/event_log.h"
#include "orv/testing/eventually.h"
#include "orv/testing/loopback_listener.h"
#include "orv/testing/raw_http.h"
#include "orv/testing/recording_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace orv::testing;

TEST(TestSupport, RecordingServerKeepsTheRequestAndRoundTripSplitsTheAnswer) {
  RecordingServer server(okJsonReply("{\"a\":1}"));
  const std::string request = "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  const RawReply reply = roundTrip(server.port(), request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"a\":1}");
  EXPECT_NE(reply.head.find("Content-Length: 7"), std::string::npos);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], request);
  EXPECT_EQ(bodyOf(server.requests()[0]), "abc");
}

TEST(TestSupport, RoundTripWithoutAServerGivesNoAnswer) {
  EXPECT_EQ(roundTrip(closedLoopbackPort(), "GET / HTTP/1.0\r\n\r\n").status, 0);
  EXPECT_EQ(roundTrip("not an address", 80, "GET / HTTP/1.0\r\n\r\n").status, 0);
}

TEST(TestSupport, EventuallySeesALateOutcomeAndGivesUpOnANeverOne) {
  std::atomic<int> calls{0};
  EXPECT_TRUE(eventually([&] { return ++calls >= 3; }, 5s));
  EXPECT_FALSE(eventually([] { return false; }, 50ms));
}

TEST(TestSupport, LoopbackListenerAcceptsAndClosesWhatItOpened) {
  int fd;
  unsigned short port;
  {
    LoopbackListener listener(1);
    fd = listener.fd();
    port = listener.port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(listener.address(), "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(Connection(port).connected());
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_FALSE(Connection(port).connected());
  EXPECT_FALSE(Connection(closedLoopbackPort()).connected());
}

TEST(TestSupport, LoopbackListenerThatCannotOpenSaysWhy) {
  // No descriptor left for its socket: the lowest free one is above the limit.
  const int lowest = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::exception_ptr failure;
  try {
    LoopbackListener listener;
  } catch (...) {
    failure = std::current_exception();
  }
  // Looked at only with descriptors back: the sanitizer's checks need some.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("loopback listener: socket failed: ", 0), 0u) << e.what();
  }
}

TEST(TestSupport, EventLogWaitsForEventsFromAnotherThread) {
  EventLog<std::string> log;
  std::thread reporter([&] {
    for (const char* text : {"one", "two", "three"}) EventLog<std::string>::addText(&log, text);
  });
  EXPECT_TRUE(log.waitForCount(3));
  reporter.join();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"one", "two", "three"}));

  const auto hasO = [](const std::string& e) { return e.find('o') != std::string::npos; };
  EXPECT_EQ(log.matching(hasO), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(log.waitForMatching(hasO, 2), (std::vector<std::string>{"one", "two"}));
  std::string found;
  EXPECT_TRUE(log.waitFor([](const std::string& e) { return e[0] == 't'; }, &found));
  EXPECT_EQ(found, "two");

  EXPECT_EQ(log.pending(), 3u);
  EXPECT_EQ(log.next(), "one");
  EXPECT_EQ(log.next(), "two");
  EXPECT_EQ(log.pending(), 1u);
  EXPECT_EQ(log.next(), "three");
  EXPECT_EQ(log.events().size(), 3u);  // next hands out, it does not forget

  // Nothing more comes: every wait gives up.
  EXPECT_EQ(log.next(50ms), std::nullopt);
  EXPECT_FALSE(log.waitForCount(4, 50ms));
  EXPECT_FALSE(log.waitFor([](const std::string& e) { return e == "four"; }, nullptr, 50ms));
  EXPECT_EQ(log.waitForMatching(hasO, 3, 50ms).size(), 2u);
}

}  // namespace
