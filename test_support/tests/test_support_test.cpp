// The shared test helpers against each other: the recording server keeps the
// exact request bytes and the raw round trip splits its answer.
#include "orv/testing/eventually.h"
#include "orv/testing/raw_http.h"
#include "orv/testing/recording_server.h"

#include <gtest/gtest.h>

#include <atomic>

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
  int port;
  {
    RecordingServer gone("");
    port = gone.port();
  }
  EXPECT_EQ(roundTrip(port, "GET / HTTP/1.0\r\n\r\n").status, 0);
  EXPECT_EQ(roundTrip("not an address", 80, "GET / HTTP/1.0\r\n\r\n").status, 0);
}

TEST(TestSupport, EventuallySeesALateOutcomeAndGivesUpOnANeverOne) {
  std::atomic<int> calls{0};
  EXPECT_TRUE(eventually([&] { return ++calls >= 3; }, 5s));
  EXPECT_FALSE(eventually([] { return false; }, 50ms));
}

}  // namespace
