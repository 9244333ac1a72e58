#include "sap/sap_listener.h"
#include "sap/steady_timer.h"
#include "test_support.h"

#include "orv/testing/event_log.h"
#include "rvlog/captured_system_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orv::testing::datagram;
using orv::testing::sdp_named;

struct Event {
  std::string kind;  // "added" or "removed"
  std::string source;
  int id;
  std::string sdp;
};

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() {
    // Port 0: an ephemeral port, so no other test's SAP traffic arrives.
    auto receiver =
        std::make_shared<sap::multicast::receiver>("", "239.255.255.255", 0, "127.0.0.1", io_.io());
    listener_ = std::make_unique<sap::listener>(receiver, 30000, "239.255.255.255", 0,
                                                [this] { return now_.load(); });
    listener_->added().connect([this](const sap::session& s) {
      events_.push_back({"added", s.source, s.id, s.sdp});
    });
    listener_->removed().connect([this](const sap::session& s) {
      events_.push_back({"removed", s.source, s.id, s.sdp});
    });
  }

  void receive(const std::string& data) { listener_->slot_on_message_received({}, data); }

  orv::testing::IoThread io_;
  std::atomic<std::time_t> now_{1000000};
  std::vector<Event> events_;
  std::unique_ptr<sap::listener> listener_;
};

TEST_F(ListenerTest, SameAnnouncementTwiceIsAddedOnceAndRefreshed) {
  receive(datagram(1, "198.18.0.2", sdp_named("a")));
  now_ += 10;
  receive(datagram(1, "198.18.0.2", sdp_named("a")));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, "added");
  const auto sessions = listener_->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].last_seen, 10000);
  EXPECT_EQ(sessions[0].payload_type, "application/sdp");
}

TEST_F(ListenerTest, ChangedSdpUnderTheSameKeyIsAddedAgain) {
  receive(datagram(1, "198.18.0.2", sdp_named("a")));
  receive(datagram(1, "198.18.0.2", sdp_named("b")));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].kind, "added");
  EXPECT_EQ(events_[1].sdp, sdp_named("b"));
  EXPECT_EQ(listener_->sessions().size(), 1u);
}

TEST_F(ListenerTest, KeyIsSourceAndId) {
  receive(datagram(1, "198.18.0.2", sdp_named("a")));
  receive(datagram(2, "198.18.0.2", sdp_named("a")));
  receive(datagram(1, "198.18.0.3", sdp_named("a")));
  EXPECT_EQ(events_.size(), 3u);
  EXPECT_EQ(listener_->sessions().size(), 3u);
}

TEST_F(ListenerTest, DeletionRemovesAndSignalsWithTheDeletionsPayload) {
  receive(datagram(1, "198.18.0.2", sdp_named("a")));
  receive(datagram(1, "198.18.0.2", "o=- 1 1 IN IP4 198.18.0.2\r\n", true));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].kind, "removed");
  EXPECT_EQ(events_[1].sdp, "o=- 1 1 IN IP4 198.18.0.2\r\n");
  EXPECT_TRUE(listener_->sessions().empty());
}

TEST_F(ListenerTest, DeletionOfAnUnknownKeyIsStillSignalled) {
  receive(datagram(9, "198.18.0.2", sdp_named("x"), true));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, "removed");
}

TEST_F(ListenerTest, IdZeroAndTruncatedPacketsAreIgnored) {
  receive(datagram(0, "198.18.0.2", sdp_named("a")));
  receive(std::string("\x20\x00\x12", 3));
  receive("");
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(listener_->sessions().empty());
}

TEST_F(ListenerTest, InvalidUtf8IsRepairedAndLogged) {
  orv::testing::CapturedSystemLog log;
  receive(datagram(3, "198.18.0.2", sdp_named("caf\xE9")));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].sdp, sdp_named("caf?"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].priority, 3);
  EXPECT_EQ(log.lines()[0].text.rfind("In sap_listener.cpp, line 110: Receive invalid UTF8 SDP: "
                                      "IP:198.18.0.2, id=3, SDP:v=0",
                                      0),
            0u)
      << log.lines()[0].text;
}

struct ExpiryCase {
  const char* what;
  std::time_t age_s;
  bool expired;
};

// Cases print as their name in test listings.
void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.what; }

class ListenerExpiry : public ListenerTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(ListenerExpiry, SessionsOlderThanAnHourGoAtTheNextTick) {
  orv::testing::CapturedSystemLog log;
  receive(datagram(1, "198.18.0.2", sdp_named("a")));
  now_ += GetParam().age_s;
  listener_->check_remove_old_sessions();
  if (GetParam().expired) {
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1].kind, "removed");
    EXPECT_EQ(events_[1].sdp, sdp_named("a"));
    EXPECT_TRUE(listener_->sessions().empty());
    EXPECT_TRUE(log.contains("In sap_listener.cpp, line 178: expired session: 198.18.0.2\n"));
  } else {
    EXPECT_EQ(events_.size(), 1u);
    EXPECT_EQ(listener_->sessions().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(sap, ListenerExpiry,
                         ::testing::Values(ExpiryCase{"fresh", 0, false},
                                           ExpiryCase{"exactly_an_hour", 3600, false},
                                           ExpiryCase{"an_hour_and_a_second", 3601, true},
                                           ExpiryCase{"clock_jumps_a_day", 86400, true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(ListenerTest, RefreshKeepsASessionAlive) {
  receive(datagram(1, "198.18.0.2", sdp_named("a")));
  now_ += 3000;
  receive(datagram(1, "198.18.0.2", sdp_named("a")));
  now_ += 3000;
  listener_->check_remove_old_sessions();
  EXPECT_EQ(listener_->sessions().size(), 1u);
}

TEST_F(ListenerTest, TableIsCappedAndTheCapLoggedOnce) {
  orv::testing::CapturedSystemLog log;
  constexpr std::size_t cap = 8;
  listener_->set_max_entries(cap);
  for (int id = 1; id <= 12; ++id)
    receive(datagram(static_cast<std::uint16_t>(id), "10.0.0.1", "s=x\r\n"));
  EXPECT_EQ(listener_->sessions().size(), cap);
  EXPECT_EQ(events_.size(), cap);
  int full_lines = 0;
  for (const auto& text : log.texts())
    full_lines += text.find("session table full") != std::string::npos;
  EXPECT_EQ(full_lines, 1);
  // Known sessions are still refreshed and deleted, and room is made again.
  receive(datagram(1, "10.0.0.1", "s=changed\r\n"));
  EXPECT_EQ(events_.size(), cap + 1);
  receive(datagram(1, "10.0.0.1", "s=x\r\n", true));
  EXPECT_EQ(listener_->sessions().size(), cap - 1);
  receive(datagram(100, "10.0.0.1", "s=x\r\n"));
  EXPECT_EQ(listener_->sessions().size(), cap);
}

TEST(ListenerBound, DefaultBoundIsTheSharedConstant) { EXPECT_EQ(sap::max_table_entries, 65536u); }

// The periodic timer.

TEST(SteadyTimer, TicksUntilStopped) {
  orv::testing::IoThread io;
  orv::testing::EventLog<std::chrono::steady_clock::time_point> ticks;
  boost_helper::steady_timer timer(*io.io(), 5, "test", true);
  timer.start([&] { ticks.add(std::chrono::steady_clock::now()); });
  ASSERT_TRUE(ticks.waitForCount(3));
  testing::internal::CaptureStdout();
  timer.stop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("never terminates"), std::string::npos);
  const std::size_t after_stop = ticks.events().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ticks.events().size(), after_stop);
}

TEST(SteadyTimer, CallbackFailuresArePrintedAndTheTimerGoesOn) {
  orv::testing::IoThread io;
  std::atomic<int> calls{0};
  boost_helper::steady_timer timer(*io.io(), 2, "thrower", false);
  testing::internal::CaptureStdout();
  timer.start([&] {
    ++calls;
    throw std::runtime_error("boom");
  });
  for (int i = 0; i < 2000 && calls < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  timer.stop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(calls.load(), 3);
  EXPECT_NE(out.find("[Timer: thrower] runtime error: boom\n"), std::string::npos);
}

TEST(SteadyTimer, OverrunIsReportedAndCountedFromTheEnd) {
  orv::testing::IoThread io;
  std::atomic<int> calls{0};
  boost_helper::steady_timer timer(*io.io(), 5, "slow", true);
  testing::internal::CaptureStdout();
  timer.start([&] {
    if (++calls == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  });
  for (int i = 0; i < 2000 && calls < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  timer.stop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[slow] timer callback takes too long time "), std::string::npos) << out;
  EXPECT_NE(out.find(" [ms]; restart timer from now\n"), std::string::npos);
}

// A stop that waited for a timer that is not running would wait out its 5 s
// bound and then print "never terminates": that line, not the time, tells.
TEST(SteadyTimer, StopOfAStoppedTimerReturnsAtOnce) {
  orv::testing::IoThread io;
  boost_helper::steady_timer timer(*io.io(), 1000, "idle", true);
  const auto stop_output = [&timer] {
    testing::internal::CaptureStdout();
    timer.stop();
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(stop_output().find("never terminates"), std::string::npos) << "never started";
  timer.start([] {});
  EXPECT_EQ(stop_output().find("never terminates"), std::string::npos) << "running";
  EXPECT_EQ(stop_output().find("never terminates"), std::string::npos) << "stopped before";
}

}  // namespace
