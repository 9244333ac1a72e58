#include "sap/sap_browser.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using orv::testing::datagram;
using orv::testing::sdp_named;

class Recorder final : public sap::browser_callback {
 public:
  void added(boost::shared_ptr<sdp::session_description> d) override {
    events.push_back("added " + d->session_name());
  }
  void removed(boost::shared_ptr<sdp::session_description> d) override {
    events.push_back("removed " + d->session_name());
  }
  std::vector<std::string> events;
};

class BrowserTest : public ::testing::Test {
 protected:
  // Port 0 keeps other tests' SAP traffic away; datagrams are handed in.
  std::unique_ptr<sap::service_browser> make(bool ignore_own) {
    return std::make_unique<sap::service_browser>(io_.io(), "198.18.0.1", "239.255.255.255", 0,
                                                  30000, ignore_own);
  }
  static void receive(sap::service_browser& b, const std::string& data) {
    b.session_listener().slot_on_message_received({}, data);
  }
  orv::testing::IoThread io_;
};

TEST_F(BrowserTest, AllSessionsAndNamedCallbacksHearTheirSessions) {
  auto browser = make(false);
  auto all = std::make_shared<Recorder>();
  auto named = std::make_shared<Recorder>();
  browser->register_callback("", all);
  browser->register_callback("b", named);
  receive(*browser, datagram(1, "198.18.0.2", sdp_named("a")));
  receive(*browser, datagram(2, "198.18.0.2", sdp_named("b")));
  receive(*browser, datagram(2, "198.18.0.2", sdp_named("b"), true));
  EXPECT_EQ(all->events, (std::vector<std::string>{"added a", "added b", "removed b"}));
  EXPECT_EQ(named->events, (std::vector<std::string>{"added b", "removed b"}));
  EXPECT_EQ(browser->sdp_sap_ids(), (std::set<std::string>{"sap://a"}));
}

TEST_F(BrowserTest, LateRegistrationReplaysKnownSessions) {
  auto browser = make(false);
  receive(*browser, datagram(1, "198.18.0.2", sdp_named("a")));
  receive(*browser, datagram(2, "198.18.0.2", sdp_named("b")));
  auto all = std::make_shared<Recorder>();
  auto named = std::make_shared<Recorder>();
  browser->register_callback(all);
  browser->register_callback("b", named);
  EXPECT_EQ(all->events, (std::vector<std::string>{"added a", "added b"}));
  EXPECT_EQ(named->events, (std::vector<std::string>{"added b"}));
}

TEST_F(BrowserTest, ReleasedCallbacksAreSkipped) {
  auto browser = make(false);
  auto gone = std::make_shared<Recorder>();
  auto kept = std::make_shared<Recorder>();
  browser->register_callback(gone);
  browser->register_callback(kept);
  gone.reset();
  receive(*browser, datagram(1, "198.18.0.2", sdp_named("a")));
  EXPECT_EQ(kept->events, (std::vector<std::string>{"added a"}));
}

TEST_F(BrowserTest, UnregisteredCallbacksHearNothingMore) {
  auto browser = make(false);
  auto cb = std::make_shared<Recorder>();
  browser->register_callback(cb);
  browser->register_callback("a", cb);
  browser->unregister_callback(cb);
  receive(*browser, datagram(1, "198.18.0.2", sdp_named("a")));
  EXPECT_TRUE(cb->events.empty());
}

TEST_F(BrowserTest, IgnoreOwnSkipsTheInterfacesOwnSessions) {
  auto browser = make(true);
  auto all = std::make_shared<Recorder>();
  browser->register_callback(all);
  receive(*browser, datagram(1, "198.18.0.1", sdp_named("own")));
  receive(*browser, datagram(2, "198.18.0.2", sdp_named("other")));
  EXPECT_EQ(all->events, (std::vector<std::string>{"added other"}));
  EXPECT_EQ(browser->sdp_sap_ids(), (std::set<std::string>{"sap://other"}));
}

TEST_F(BrowserTest, DeletionWithoutANameIsReportedWithAnEmptyName) {
  auto browser = make(false);
  auto all = std::make_shared<Recorder>();
  browser->register_callback(all);
  receive(*browser, datagram(5, "198.18.0.2", "o=- 1 1 IN IP4 198.18.0.2\r\n", true));
  EXPECT_EQ(all->events, (std::vector<std::string>{"removed "}));
}

}  // namespace
