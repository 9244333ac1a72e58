#include "sap/impl/udpm_receiver.h"
#include "test_support.h"

#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace ip = boost::asio::ip;

// Receivers here bind an ephemeral port and get unicast datagrams on the
// loopback interface; multicast between hosts is the integration test's part.
class ReceiverTest : public ::testing::Test {
 protected:
  std::shared_ptr<sap::multicast::receiver> make(const std::string& interface) {
    auto r = std::make_shared<sap::multicast::receiver>("", "239.255.255.255", 0, interface,
                                                        io_.io());
    r->on_message().connect([this](const ip::udp::endpoint&, const std::string& data) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(data);
      cv_.notify_all();
    });
    made_.push_back(r);
    return r;
  }

  // A pending receive holds its receiver, which holds the I/O context: only
  // a stop breaks that circle (as the listener's teardown does).
  void TearDown() override {
    for (auto& r : made_) r->stop();
  }

  void send(unsigned short port, const std::string& data) {
    boost::asio::io_context io;
    ip::udp::socket socket(io, ip::udp::v4());
    socket.send_to(boost::asio::buffer(data), ip::udp::endpoint(ip::address_v4::loopback(), port));
  }

  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return received_.size() >= count; });
  }

  sap_testing::IoThread io_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  std::vector<std::shared_ptr<sap::multicast::receiver>> made_;
};

TEST_F(ReceiverTest, JoinFailureIsReportedAndLeavesTheReceiverSilent) {
  testing::internal::CaptureStdout();
  auto r = make("192.0.2.254");  // no interface of this host
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("sap::receiver::receiver error: ", 0), 0u) << out;
  EXPECT_FALSE(r->ok());
  EXPECT_FALSE(r->start());
  EXPECT_EQ(r->pending(), 0);
}

TEST_F(ReceiverTest, InvalidAddressesAreASetUpFailure) {
  testing::internal::CaptureStdout();
  auto r = make("not an address");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("sap::receiver::receiver error: ", 0), 0u) << out;
  EXPECT_FALSE(r->ok());
}

TEST_F(ReceiverTest, DatagramsArriveAndLongOnesAreCutTo1024Bytes) {
  auto r = make("127.0.0.1");
  ASSERT_TRUE(r->start());
  const unsigned short port = r->local_port();
  ASSERT_NE(port, 0);
  send(port, "hello");
  send(port, std::string(1500, 'x'));
  ASSERT_TRUE(wait_for(2));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(received_[0], "hello");
  EXPECT_EQ(received_[1], std::string(1024, 'x'));
}

TEST_F(ReceiverTest, AThrowingHandlerDoesNotEndReception) {
  auto r = make("127.0.0.1");
  bool thrown = false;
  r->on_message().connect([&](const ip::udp::endpoint&, const std::string&) {
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("handler failure");
    }
  });
  ASSERT_TRUE(r->start());
  send(r->local_port(), "one");
  ASSERT_TRUE(wait_for(1));
  send(r->local_port(), "two");
  ASSERT_TRUE(wait_for(2));
}

TEST_F(ReceiverTest, StopEndsThePendingReceiveWithoutWaitingOut) {
  auto r = make("127.0.0.1");
  ASSERT_TRUE(r->start());
  EXPECT_EQ(r->pending(), 1);
  testing::internal::CaptureStdout();
  r->stop();
  r->stop();  // the second finds nothing pending
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r->pending(), 0);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(out.find("never terminates"), std::string::npos) << out;
  EXPECT_FALSE(r->start());
}

}  // namespace
