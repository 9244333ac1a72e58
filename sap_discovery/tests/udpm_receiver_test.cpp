#include "sap/udpm_receiver.h"
#include "test_support.h"

#include "orv/testing/event_log.h"
#include "rvlog/captured_system_log.h"

#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

namespace ip = boost::asio::ip;

// Receivers here bind an ephemeral port and get unicast datagrams on the
// loopback interface; multicast between hosts is the integration test's part.
class ReceiverTest : public ::testing::Test {
 protected:
  std::shared_ptr<sap::multicast::receiver> make(const std::string& interface) {
    auto r =
        std::make_shared<sap::multicast::receiver>("", "239.255.255.255", 0, interface, io_.io());
    record(*r);
    made_.push_back(r);
    return r;
  }

  // What r receives goes to received_.
  void record(sap::multicast::receiver& r) {
    r.on_message().connect(
        [this](const ip::udp::endpoint&, const std::string& data) { received_.add(data); });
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

  orv::testing::IoThread io_;
  orv::testing::EventLog<std::string> received_;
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
  ASSERT_TRUE(received_.waitForCount(2));
  EXPECT_EQ(received_.events(), (std::vector<std::string>{"hello", std::string(1024, 'x')}));
}

TEST_F(ReceiverTest, AThrowingHandlerDoesNotEndReception) {
  auto r = make("127.0.0.1");
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  r->on_message().connect([thrown](const ip::udp::endpoint&, const std::string&) {
    if (!thrown->exchange(true)) throw std::runtime_error("handler failure");
  });
  ASSERT_TRUE(r->start());
  send(r->local_port(), "one");
  ASSERT_TRUE(received_.waitForCount(1));
  send(r->local_port(), "two");
  ASSERT_TRUE(received_.waitForCount(2));
  r->stop();  // no handler may still run into this frame's locals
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

namespace {

// Plays receive completions with chosen errors, or provokes a real one.
class ErrorProbe : public sap::multicast::receiver {
 public:
  using receiver::receiver;
  void complete_with(boost::system::error_code error) {
    count_pending();
    handle_receive(error, 0);
  }
  int receive_buffer() {
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &size, &length);
    return size;
  }
  // With IP_RECVERR the ICMP port-unreachable answer to a datagram sent from
  // this socket fails the pending receive with "connection refused".
  void provoke_refusal(unsigned short closed_port) {
    int on = 1;
    ASSERT_EQ(setsockopt(socket().native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    socket().send_to(boost::asio::buffer(std::string("x")),
                     ip::udp::endpoint(ip::address_v4::loopback(), closed_port));
  }
};

unsigned short closed_port() {
  boost::asio::io_context io;
  ip::udp::socket s(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();  // closed when s goes
}

// Bursts of announcements wait in the socket while the discovery thread works.
TEST_F(ReceiverTest, AsksForALargerReceiveBufferAndLogsWhatWasGranted) {
  orv::testing::CapturedSystemLog log;
  auto r = std::make_shared<ErrorProbe>("", "239.255.255.255", 0, "127.0.0.1", io_.io());
  made_.push_back(r);
  ASSERT_TRUE(r->ok());
  boost::asio::io_context io;
  ip::udp::socket plain(io, ip::udp::v4());
  boost::asio::socket_base::receive_buffer_size kernel_default;
  plain.get_option(kernel_default);
  const int granted = r->receive_buffer();
  EXPECT_GT(granted, kernel_default.value());
  EXPECT_TRUE(log.contains("sap::receiver: 127.0.0.1: receive buffer " + std::to_string(granted) +
                           " bytes (asked for 4194304)"));
}

TEST_F(ReceiverTest, OtherReceiveErrorsAreLoggedAndReceptionGoesOn) {
  orv::testing::CapturedSystemLog log;
  auto r = std::make_shared<ErrorProbe>("", "239.255.255.255", 0, "127.0.0.1", io_.io());
  made_.push_back(r);
  record(*r);
  orv::testing::EventLog<boost::system::error_code> errors;
  r->on_error().connect([&](const boost::system::error_code& e) { errors.add(e); });
  ASSERT_TRUE(r->start());
  r->provoke_refusal(closed_port());
  const auto error = errors.next();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, boost::asio::error::connection_refused);
  EXPECT_TRUE(received_.events().empty());
  // Only a receive armed again after the error can get this one.
  send(r->local_port(), "after the error");
  ASSERT_TRUE(received_.waitForCount(1));
  EXPECT_EQ(received_.events()[0], "after the error");
  EXPECT_TRUE(
      log.contains("sap::receiver: receive error: Connection refused (111); receiving again"));
  r->stop();  // no handler may still run into this frame's locals
}

TEST_F(ReceiverTest, ACutDatagramIsSignalledAsAnErrorAndDelivered) {
  auto r = std::make_shared<ErrorProbe>("", "239.255.255.255", 0, "127.0.0.1", io_.io());
  made_.push_back(r);
  std::vector<boost::system::error_code> errors;
  r->on_error().connect([&](const boost::system::error_code& e) { errors.push_back(e); });
  record(*r);
  ASSERT_TRUE(r->start());
  r->complete_with(boost::asio::error::message_size);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], boost::asio::error::message_size);
  EXPECT_EQ(received_.events().size(), 1u);
  EXPECT_EQ(r->pending(), 2);  // the real receive and the one armed again
  testing::internal::CaptureStdout();
  r->stop();
  testing::internal::GetCapturedStdout();
}

TEST_F(ReceiverTest, AbortedOrClosedReceptionIsNotRearmed) {
  auto r = std::make_shared<ErrorProbe>("", "239.255.255.255", 0, "127.0.0.1", io_.io());
  made_.push_back(r);
  ASSERT_TRUE(r->start());
  r->complete_with(boost::asio::error::operation_aborted);
  EXPECT_EQ(r->pending(), 1);  // only the real receive
  testing::internal::CaptureStdout();
  r->stop();
  testing::internal::GetCapturedStdout();
  r->complete_with(boost::asio::error::bad_descriptor);
  EXPECT_EQ(r->pending(), 0);
}

}  // namespace
