// Without a reachable avahi-daemon every operation fails at once with an
// error code: an empty handle and one log line, nothing hangs.
#include "zeroconf/client.h"
#include "zeroconf/daemon.h"

#include "rvlog/captured_system_log.h"

#include <dns_sd.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdlib>
#include <string>

namespace {

// One object serves both the service browse and the hostname watch; its callbacks are empty
// because every call here is refused, so none is expected to run.
class listener final : public zeroconf::browser_listener,
                       public zeroconf::hostname_browser_listener {
 public:
  void resolved(int, const char*, const char*, const char*, const char*, unsigned short,
                const std::vector<std::string>&) override {}
  void removed(int, const char*, const char*) override {}
  void resolved(int, const char*, const char*) override {}
  void removed(int, const char*) override {}
};

// Each test gets a client built while the system bus address points nowhere, so it never reaches a
// daemon; TearDown puts the previous address back.
class ZeroconfWithoutDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bus that does not exist: the daemon cannot be reached.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    // The third argument 1 overwrites any address inherited from the environment; this must happen
    // before the client is made on the next line.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orvane-zc/no-bus", 1);
    // Index -1 asks for all interfaces, which the unit tests show is stored as 0.
    client_.reset(zeroconf::make_bonjour_client(-1));
  }
  void TearDown() override {
    // The client goes first, while the bus address still points nowhere, and only then is the
    // environment restored.
    client_.reset();
    // An empty saved value is treated as "was not set", so the variable is removed rather than set
    // to an empty string.
    if (saved_.empty())
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
  }

  // Captures log lines from fixture construction onward; the exact count of one line in
  // BrowseReturnsEmptyHandle shows that making the client logs nothing here.
  orv::testing::CapturedSystemLog log_;
  boost::shared_ptr<zeroconf::client> client_;
  boost::shared_ptr<listener> listener_ = boost::make_shared<listener>();

 private:
  std::string saved_;
};

TEST_F(ZeroconfWithoutDaemon, BrowseReturnsEmptyHandle) {
  // The refused browse returns an empty handle, which tests false.
  EXPECT_FALSE(client_->browse("_orvane", "_http._tcp", "_ravenna", listener_, false));
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Priority 3 is the syslog error level.
  EXPECT_EQ(lines[0].priority, 3);
  // rfind with position 0 is a starts-with test; the line number in the middle varies, so only the
  // prefix and the suffix are checked.
  EXPECT_EQ(lines[0].text.rfind("In bonjour_client.cpp, line ", 0), 0u) << lines[0].text;
  const std::string tail =
      ": [0] _orvane  _http._tcp; runtime error DNSServiceBrowse() failed (-65563).\n";
  // Guards the substr below, which would throw if the line were shorter than the tail.
  ASSERT_GT(lines[0].text.size(), tail.size());
  EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - tail.size()), tail);
}

TEST_F(ZeroconfWithoutDaemon, DaemonProblemSaysWhyAndWhatToDo) {
  // Without an argument it gives the same text as the not_running row in the table below.
  EXPECT_EQ(zeroconf::daemon_problem(),
            "no DNS-SD daemon runs (kDNSServiceErr_ServiceNotRunning, -65563): "
            "start avahi-daemon");
}

// The caller learns why from its own failed call, without asking again.
TEST_F(ZeroconfWithoutDaemon, LastErrorIsTheRefusingCallsCode) {
  EXPECT_FALSE(client_->browse("", "_http._tcp", "_ravenna", listener_, false));
  // After each of the three kinds of call, last_error holds the code that this call was refused
  // with.
  EXPECT_EQ(zeroconf::last_error(), kDNSServiceErr_ServiceNotRunning);
  EXPECT_FALSE(client_->browse_hostname("somehost.local.", listener_));
  EXPECT_EQ(zeroconf::last_error(), kDNSServiceErr_ServiceNotRunning);
  EXPECT_FALSE(
      client_->register_service("zc", "_http._tcp", 80, {}, {}, [](zeroconf::service::state) {}));
  EXPECT_EQ(zeroconf::last_error(), kDNSServiceErr_ServiceNotRunning);
}

// label becomes the instance name, so each one must be unique and a valid identifier.
struct ProblemCase {
  const char* label;
  int error;
  const char* text;
};

class ZeroconfDaemonProblem : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(ZeroconfDaemonProblem, SaysWhatTheCodeMeansAndWhatToDo) {
  // Each row pairs one DNS-SD code with its full text; NoError yields an empty string.
  EXPECT_EQ(zeroconf::daemon_problem(GetParam().error), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZeroconfDaemonProblem,
    ::testing::Values(
        ProblemCase{"no_error", kDNSServiceErr_NoError, ""},
        ProblemCase{"not_running", kDNSServiceErr_ServiceNotRunning,
                    "no DNS-SD daemon runs (kDNSServiceErr_ServiceNotRunning, -65563): start "
                    "avahi-daemon"},
        ProblemCase{"no_answer", kDNSServiceErr_Timeout,
                    "avahi-daemon runs but does not answer (kDNSServiceErr_Timeout, -65568): it "
                    "is stopped, stuck or still starting; restart avahi-daemon if it stays so"},
        ProblemCase{"refused", kDNSServiceErr_Refused,
                    "DNS-SD refuses to work (kDNSServiceErr_Refused, -65553): check that "
                    "avahi-daemon runs"}),
    [](const auto& info) { return std::string(info.param.label); });

// The six-argument overload with the domain "local." fails the same way as the plain browse.
TEST_F(ZeroconfWithoutDaemon, DomainBrowseReturnsEmptyHandle) {
  EXPECT_FALSE(client_->browse("", "_http._tcp", "local.", "", listener_, false));
  // contains is a substring match, so unlike BrowseReturnsEmptyHandle this does not pin the number
  // of lines.
  EXPECT_TRUE(log_.contains("DNSServiceBrowse() failed (-65563)."));
}

TEST_F(ZeroconfWithoutDaemon, RegisterReturnsEmptyHandle) {
  EXPECT_FALSE(client_->register_service("zc", "_http._tcp", 80, {"_ravenna"}, {"a=1"},
                                         [](zeroconf::service::state) {}));
  // The two type arguments, {"_ravenna"} and {"a=1"}, do not appear in the logged line.
  EXPECT_TRUE(log_.contains(
      "[0] zc  _http._tcp; runtime error Could not register service \"zc\" (-65563).\n"));
}

TEST_F(ZeroconfWithoutDaemon, SyncRegisterThrows) {
  // The sync form reports the refusal by throwing, where the handle-returning form returns an
  // empty handle.
  EXPECT_THROW(zeroconf::register_service_sync(client_, "zc", "_http._tcp", 80, {}, {}, {}),
               std::runtime_error);
}

TEST_F(ZeroconfWithoutDaemon, HostnameWatchReturnsEmptyHandle) {
  EXPECT_FALSE(client_->browse_hostname("somehost.local.", listener_));
  EXPECT_TRUE(log_.contains("somehost.local."));
  EXPECT_TRUE(log_.contains("DNSServiceGetAddrInfo() failed (-65563)."));
}

TEST_F(ZeroconfWithoutDaemon, OverlongNameIsLoggedAndStillSubmitted) {
  const std::string name(70, 'n');
  // A 70-character name first logs the length warning (limit below 64), and is then still sent and
  // refused with the daemon code, so both lines appear.
  EXPECT_FALSE(
      client_->register_service(name, "_http._tcp", 80, {}, {}, [](zeroconf::service::state) {}));
  EXPECT_TRUE(log_.contains("service name \"" + name + "\" is too long(70) should be < 64\n"));
  EXPECT_TRUE(log_.contains("Could not register service \"" + name + "\" (-65563)."));
}

}  // namespace
