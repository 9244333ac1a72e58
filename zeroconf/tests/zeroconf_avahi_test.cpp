// The library against the test network's avahi-daemon, with Avahi's own
// command-line tools as the independent peer.
#include "test_support.h"

#include "bonjour_browser.h"  // leftover_query_limit_s
#include "zeroconf/client.h"
#include "zeroconf/daemon.h"

#include "rvlog/captured_system_log.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orv::testing::EventLog;
using orv::testing::process;
using orv::testing::publish_args;

struct browse_event {
  bool resolved = false;
  int interface_index = 0;
  std::string name, regtype, host, ipv4;
  unsigned short port = 0;
  std::vector<std::string> txt;
};

class recording_listener : public zeroconf::browser_listener {
 public:
  virtual ~recording_listener() = default;
  void resolved(int interface_index, const char* name, const char* regtype, const char* host,
                const char* ipv4, unsigned short port,
                const std::vector<std::string>& txt) override {
    events.add({true, interface_index, name, regtype, host, ipv4, port, txt});
  }
  void removed(int interface_index, const char* name, const char* regtype) override {
    browse_event e;
    e.interface_index = interface_index;
    e.name = name;
    e.regtype = regtype;
    events.add(e);
  }
  EventLog<browse_event> events;
};

auto resolved_named(const std::string& name) {
  return [name](const browse_event& e) { return e.resolved && e.name == name; };
}
auto removed_named(const std::string& name) {
  return [name](const browse_event& e) { return !e.resolved && e.name == name; };
}

std::string own_host() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// Names unique to this test process, so reruns and parallel tests never meet.
std::string unique(const std::string& base) { return base + "-" + std::to_string(::getpid()); }
// A subtype of this process alone, where other tests' services cannot
// disturb a browse.
std::string own_subtype() { return "_zc" + std::to_string(::getpid()); }

boost::shared_ptr<zeroconf::client> new_client() {
  return boost::shared_ptr<zeroconf::client>(zeroconf::make_bonjour_client(-1));
}

TEST(ZeroconfDaemon, NoProblemWhileTheDaemonAnswers) {
  ZC_REQUIRE_AVAHI();
  EXPECT_EQ(zeroconf::daemon_problem(), "");
  auto browser = new_client()->browse("", "_http._tcp", own_subtype(),
                                      boost::make_shared<recording_listener>(), false);
  EXPECT_TRUE(browser);
  EXPECT_EQ(zeroconf::last_error(), 0);
}

TEST(ZeroconfBrowse, ReportsPublishedSubtypeServiceThenItsRemoval) {
  ZC_REQUIRE_AVAHI();
  const std::string name = unique("_zc_zc");
  const std::string plain = unique("_zc_plain");
  auto listener = boost::make_shared<recording_listener>();
  auto c = new_client();
  auto browser = c->browse("", "_http._tcp", "_ravenna", listener, false);
  ASSERT_TRUE(browser);

  // Without the subtype a service stays unseen by this browse.
  process without_subtype(publish_args(plain, "_http._tcp", 8081, {}, {"master:0"}));
  auto publisher = std::make_unique<process>(
      publish_args(name, "_http._tcp", 8080, {"_ravenna"}, {"master:1", "v=2"}));
  ASSERT_TRUE(publisher->running());

  browse_event e;
  ASSERT_TRUE(listener->events.waitFor(resolved_named(name), &e));
  EXPECT_EQ(e.regtype, "_http._tcp.");
  EXPECT_EQ(e.host, own_host() + ".local.");
  EXPECT_EQ(e.ipv4, std::getenv("ORV_ADDR_LOCAL") ? std::getenv("ORV_ADDR_LOCAL") : "198.18.0.1");
  EXPECT_EQ(e.port, 8080);
  EXPECT_EQ(e.txt, (std::vector<std::string>{"master:1", "v=2"}));
  EXPECT_GT(e.interface_index, 0);

  publisher->stop();
  browse_event gone;
  ASSERT_TRUE(listener->events.waitFor(removed_named(name), &gone));
  EXPECT_EQ(gone.regtype, "_http._tcp.");
  for (const auto& ev : listener->events.events()) EXPECT_NE(ev.name, plain);
}

TEST(ZeroconfBrowse, InstanceNamesComeBackUnescaped) {
  ZC_REQUIRE_AVAHI();
  const std::vector<std::string> names{
      unique("dots.in.the.name"), unique("blank name"), unique("back\\slash"),
      unique("all. of\\ them."), unique("x\\.y"), unique("\\032literal"),
      // Its full name has two backslashes right before the separating dot.
      std::to_string(::getpid()) + "-ends-in\\"};
  auto listener = boost::make_shared<recording_listener>();
  auto c = new_client();
  auto browser = c->browse("", "_http._tcp", "_ravenna", listener, false);
  ASSERT_TRUE(browser);
  std::vector<std::unique_ptr<process>> publishers;
  for (const auto& n : names)
    publishers.push_back(
        std::make_unique<process>(publish_args(n, "_http._tcp", 9000, {"_ravenna"}, {})));
  for (const auto& n : names) EXPECT_TRUE(listener->events.waitFor(resolved_named(n))) << n;
  // An empty TXT record is an empty list.
  browse_event e;
  ASSERT_TRUE(listener->events.waitFor(resolved_named(names[0]), &e));
  EXPECT_TRUE(e.txt.empty());
}

TEST(ZeroconfBrowse, NameFilterReportsOnlyThatInstance) {
  ZC_REQUIRE_AVAHI();
  const std::string wanted = unique("_zc_wanted");
  const std::string other = unique("_zc_other");
  auto listener = boost::make_shared<recording_listener>();
  auto c = new_client();
  auto browser = c->browse(wanted, "_http._tcp", "_ravenna", listener, false);
  ASSERT_TRUE(browser);
  process p1(publish_args(other, "_http._tcp", 9001, {"_ravenna"}, {}));
  process p2(publish_args(wanted, "_http._tcp", 9002, {"_ravenna"}, {}));
  ASSERT_TRUE(listener->events.waitFor(resolved_named(wanted)));
  p1.stop();
  p2.stop();
  ASSERT_TRUE(listener->events.waitFor(removed_named(wanted)));
  for (const auto& ev : listener->events.events()) EXPECT_NE(ev.name, other);
}

TEST(ZeroconfBrowse, ReleasedHandleStopsReporting) {
  ZC_REQUIRE_AVAHI();
  const std::string name = unique("_zc_late");
  auto listener = boost::make_shared<recording_listener>();
  auto c = new_client();
  auto browser = c->browse("", "_http._tcp", "_ravenna", listener, false);
  ASSERT_TRUE(browser);
  browser.reset();
  process p(publish_args(name, "_http._tcp", 9003, {"_ravenna"}, {}));
  // A second browse sees it, so the first had its chance too.
  auto witness = boost::make_shared<recording_listener>();
  auto second = c->browse("", "_http._tcp", "_ravenna", witness, false);
  ASSERT_TRUE(witness->events.waitFor(resolved_named(name)));
  EXPECT_TRUE(listener->events.events().empty());
}

// Holds the only browse handle and drops it, with the client, from inside
// its own report: the client then ends on its own poll thread.
class self_releasing_listener final : public recording_listener {
 public:
  void resolved(int interface_index, const char* name, const char* regtype, const char* host,
                const char* ipv4, unsigned short port,
                const std::vector<std::string>& txt) override {
    recording_listener::resolved(interface_index, name, regtype, host, ipv4, port, txt);
    std::lock_guard<std::mutex> lock(mutex);
    handle.reset();
  }
  std::mutex mutex;
  boost::shared_ptr<zeroconf::browser> handle;
};

TEST(ZeroconfClient, DestroyedOnItsOwnPollThreadLeavesTheLoopCleanly) {
  ZC_REQUIRE_AVAHI();
  orv::testing::CapturedSystemLog log;
  const std::string name = unique("_zc_last");
  auto listener = boost::make_shared<self_releasing_listener>();
  {
    auto c = new_client();
    std::lock_guard<std::mutex> lock(listener->mutex);
    listener->handle = c->browse(name, "_http._tcp", "_ravenna", listener, false);
    ASSERT_TRUE(listener->handle);
  }
  process p(publish_args(name, "_http._tcp", 9004, {"_ravenna"}, {}));
  ASSERT_TRUE(listener->events.waitFor(resolved_named(name)));
  EXPECT_TRUE(
      orv::testing::eventually([&] { return log.contains("destroyed from poll_thread_\n"); }));
}

TEST(ZeroconfBrowse, UnansweredChainIsDroppedWhenALaterOneAnswers) {
  ZC_REQUIRE_AVAHI();
  orv::testing::CapturedSystemLog log;
  zeroconf::leftover_query_limit_s = 1;
  const std::string stale = unique("_zc_nohost");
  const std::string fresh = unique("_zc_fresh");
  auto listener = boost::make_shared<recording_listener>();
  auto c = new_client();
  auto browser = c->browse("", "_http._tcp", own_subtype(), listener, false);
  ASSERT_TRUE(browser);
  // A host nobody answers for: its address query never returns.
  std::vector<std::string> args{"avahi-publish",
                                "-s",
                                "-H",
                                unique("nohost") + ".local",
                                "--subtype=" + own_subtype() + "._sub._http._tcp",
                                stale,
                                "_http._tcp",
                                "9005"};
  process p1(args);
  // Its chain must have started and passed the limit when a later chain
  // answers. Three seconds are plenty, but a busy machine may start it late:
  // then another later chain answers, until one finds it past the limit.
  const std::string dropped = "Bonjour has left a query incomplete. We need to clean up";
  std::vector<std::unique_ptr<process>> later;
  for (int i = 0; i < 10 && !log.contains(dropped); ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(i == 0 ? 3 : 1));
    const std::string name = i == 0 ? fresh : unique("_zc_fresh" + std::to_string(i));
    later.push_back(
        std::make_unique<process>(publish_args(name, "_http._tcp", 9006 + i, {own_subtype()}, {})));
    ASSERT_TRUE(listener->events.waitFor(resolved_named(name)));
  }
  EXPECT_TRUE(orv::testing::eventually([&] { return log.contains(dropped); }));
  for (const auto& ev : listener->events.events()) EXPECT_NE(ev.name, stale);
  zeroconf::leftover_query_limit_s = 300;
}

TEST(ZeroconfBrowse, NameFilterRemovalBeforeTheAddressSuppressesTheReport) {
  ZC_REQUIRE_AVAHI();
  orv::testing::CapturedSystemLog log;
  const std::string name = unique("_zc_gone");
  const std::string host = unique("zcgone") + ".local";
  auto listener = boost::make_shared<recording_listener>();
  auto c = new_client();
  // Reconfirmation logs every address answer a chain receives, reported or
  // not.
  auto browser = c->browse(name, "_http._tcp", own_subtype(), listener, true);
  ASSERT_TRUE(browser);
  const std::vector<std::string> service{
      "avahi-publish", "-s",  "-H", host, "--subtype=" + own_subtype() + "._sub._http._tcp", name,
      "_http._tcp",    "9010"};
  auto publisher = std::make_unique<process>(service);
  // The chain resolves the host name and waits for its address, which no
  // one publishes yet.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  publisher->stop();
  ASSERT_TRUE(listener->events.waitFor(removed_named(name)));

  // Now the address appears: the waiting chain receives it and stays quiet.
  process address({"avahi-publish", "-a", "-R", host, "198.18.0.77"});
  ASSERT_TRUE(orv::testing::eventually([&] {
    return log.contains(host +
                        ". seems out dated -> force daemon to verify the validity of this "
                        "record\n");
  }));
  for (const auto& line : log.lines()) {
    if (line.text.find("seems out dated") != std::string::npos) {
      EXPECT_EQ(line.priority, 4);
    }
  }

  // Announced again, the instance is reported: once, with that address.
  // The new chain's answer comes through the same poll thread after the
  // first one's, so once it is in, the first chain has had its say.
  process again(service);
  browse_event e;
  ASSERT_TRUE(listener->events.waitFor(resolved_named(name), &e));
  ASSERT_TRUE(orv::testing::eventually([&] {
    const auto texts = log.texts();
    return std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
             return t.find("seems out dated") != std::string::npos;
           }) == 2;
  }));
  EXPECT_EQ(e.ipv4, "198.18.0.77");
  EXPECT_EQ(e.host, host + ".");
  const auto events = listener->events.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), resolved_named(name)), 1);
}

// Throws from its first report, as a faulty user might.
class throwing_listener final : public recording_listener {
 public:
  void resolved(int interface_index, const char* name, const char* regtype, const char* host,
                const char* ipv4, unsigned short port,
                const std::vector<std::string>& txt) override {
    recording_listener::resolved(interface_index, name, regtype, host, ipv4, port, txt);
    if (!thrown.exchange(true)) throw std::runtime_error("listener failure");
  }
  std::atomic<bool> thrown{false};
};

TEST(ZeroconfBrowse, ListenerExceptionIsLoggedAndBrowsingGoesOn) {
  ZC_REQUIRE_AVAHI();
  orv::testing::CapturedSystemLog log;
  const std::string first = unique("_zc_throw1");
  const std::string second = unique("_zc_throw2");
  auto listener = boost::make_shared<throwing_listener>();
  auto c = new_client();
  auto browser = c->browse("", "_http._tcp", own_subtype(), listener, false);
  ASSERT_TRUE(browser);
  process p1(publish_args(first, "_http._tcp", 9011, {own_subtype()}, {}));
  ASSERT_TRUE(listener->events.waitFor(resolved_named(first)));
  ASSERT_TRUE(orv::testing::eventually(
      [&] { return log.contains("exception in DNSServiceProcessResult\n"); }));
  for (const auto& line : log.lines()) {
    if (line.text.find("exception in DNSServiceProcessResult") != std::string::npos) {
      EXPECT_EQ(line.priority, 3);
    }
  }
  process p2(publish_args(second, "_http._tcp", 9012, {own_subtype()}, {}));
  EXPECT_TRUE(listener->events.waitFor(resolved_named(second)));
}

// Blocks in removed() until released, so that the test can drop the browse
// handle on its own thread while the poll thread is inside the reply.
class blocking_listener final : public zeroconf::browser_listener {
 public:
  void resolved(int, const char* name, const char*, const char*, const char*, unsigned short,
                const std::vector<std::string>&) override {
    resolved_names.add(name);
  }
  void removed(int, const char*, const char*) override {
    if (entered_once.exchange(true)) return;
    entered.set_value();
    release.get_future().wait_for(orv::testing::kPatience);
  }
  EventLog<std::string> resolved_names;
  std::atomic<bool> entered_once{false};
  std::promise<void> entered;
  std::promise<void> release;
};

TEST(ZeroconfBrowse, HandleReleasedWhileItsReplyIsProcessed) {
  ZC_REQUIRE_AVAHI();
  const std::string name = unique("_zc_busy");
  auto listener = boost::make_shared<blocking_listener>();
  auto c = new_client();
  auto browser = c->browse(name, "_http._tcp", "_ravenna", listener, false);
  ASSERT_TRUE(browser);
  auto publisher =
      std::make_unique<process>(publish_args(name, "_http._tcp", 9007, {"_ravenna"}, {}));
  ASSERT_TRUE(listener->resolved_names.waitFor([&](const std::string& n) { return n == name; }));
  publisher->stop();
  ASSERT_EQ(listener->entered.get_future().wait_for(orv::testing::kPatience),
            std::future_status::ready);
  // The poll thread is inside DNSServiceProcessResult for this browse: the
  // release returns at once and the reference goes once the reply is done.
  browser.reset();
  listener->release.set_value();
  c.reset();  // the client ends on whichever thread lets go of it last
}

// ---- registration ----------------------------------------------------------------------

TEST(ZeroconfRegister, ServiceIsSeenByAvahiBrowseAndReachesRegistered) {
  ZC_REQUIRE_AVAHI();
  const std::string name = unique("zc_registered");
  auto states = std::make_shared<EventLog<zeroconf::service::state>>();
  auto c = new_client();
  auto handle = c->register_service(name, "_http._tcp", 8090, {"_ravenna", own_subtype()},
                                    {"master:1", "k=v"},
                                    [states](zeroconf::service::state s) { states->add(s); });
  ASSERT_TRUE(handle);
  EXPECT_TRUE(states->waitFor([](auto s) { return s == zeroconf::service::registered; }));

  // Avahi's browser finds it under the subtype, resolved with port and TXT.
  std::string line;
  ASSERT_TRUE(orv::testing::eventually([&] {
    const std::string out = orv::testing::commandOutput(
        "timeout 10 avahi-browse -r -p -t -k " + own_subtype() + "._sub._http._tcp 2>/dev/null");
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("=;", 0) == 0 && l.find(";" + name + ";") != std::string::npos &&
          l.find(";IPv4;") != std::string::npos) {
        line = l;
        return true;
      }
    return false;
  }));
  EXPECT_NE(line.find(";_http._tcp;local;"), std::string::npos) << line;
  EXPECT_NE(line.find(";8090;"), std::string::npos) << line;
  EXPECT_NE(line.find("\"master:1\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"k=v\""), std::string::npos) << line;
  // Also under the subtype the agent browses.
  EXPECT_TRUE(orv::testing::eventually([&] {
    return orv::testing::commandOutput(
               "timeout 10 avahi-browse -p -t -k _ravenna._sub._http._tcp 2>/dev/null")
               .find(";" + name + ";") != std::string::npos;
  }));

  // Our own browse reads the record back in the order it was given.
  auto listener = boost::make_shared<recording_listener>();
  auto browser = c->browse(name, "_http._tcp", own_subtype(), listener, false);
  browse_event e;
  ASSERT_TRUE(listener->events.waitFor(resolved_named(name), &e));
  EXPECT_EQ(e.txt, (std::vector<std::string>{"master:1", "k=v"}));
  EXPECT_EQ(e.port, 8090);

  // Released: withdrawn.
  handle.reset();
  EXPECT_TRUE(orv::testing::eventually([&] {
    return orv::testing::commandOutput("timeout 10 avahi-browse -p -t -k _http._tcp 2>/dev/null")
               .find(";" + name + ";") == std::string::npos;
  }));
  const auto seen = states->events();
  EXPECT_EQ(seen, std::vector<zeroconf::service::state>{zeroconf::service::registered});
}

TEST(ZeroconfRegister, NameConflictGivesState2) {
  ZC_REQUIRE_AVAHI();
  orv::testing::CapturedSystemLog log;
  const std::string name = unique("zc_conflict");
  process holder(publish_args(name, "_http._tcp", 8091, {}, {}));
  ASSERT_TRUE(orv::testing::eventually([&] {
    return orv::testing::commandOutput("timeout 10 avahi-browse -p -t -k _http._tcp 2>/dev/null")
               .find(";" + name + ";") != std::string::npos;
  }));
  auto states = std::make_shared<EventLog<zeroconf::service::state>>();
  auto c = new_client();
  auto handle = c->register_service(name, "_http._tcp", 8092, {"_ravenna"}, {},
                                    [states](zeroconf::service::state s) { states->add(s); });
  ASSERT_TRUE(handle);
  ASSERT_TRUE(states->waitFor([](auto s) { return s == zeroconf::service::name_collision; }));
  EXPECT_EQ(states->events(),
            std::vector<zeroconf::service::state>{zeroconf::service::name_collision});
  EXPECT_TRUE(log.contains("bonjour_service failed name collision (-65548)\n"));
}

TEST(ZeroconfRegister, SyncRegistrationReturnsHandleOrThrows) {
  ZC_REQUIRE_AVAHI();
  const std::string name = unique("zc_sync");
  auto c = new_client();
  auto handle = zeroconf::register_service_sync(c, name, "_http._tcp", 8093, {}, {"a=1"}, {});
  ASSERT_TRUE(handle);
  // The same name again collides with the first: the call fails.
  try {
    zeroconf::register_service_sync(c, name, "_http._tcp", 8094, {}, {}, {});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Service registration failed.");
  }
}

TEST(ZeroconfClient, DaemonLossFailsRegistrationAndEndsQuietly) {
  ZC_REQUIRE_AVAHI();
  orv::testing::private_avahi daemon;
  ASSERT_TRUE(daemon.ready());
  orv::testing::CapturedSystemLog log;
  auto states = std::make_shared<EventLog<zeroconf::service::state>>();
  auto listener = boost::make_shared<recording_listener>();
  auto c = new_client();
  auto browser = c->browse("", "_http._tcp", "_ravenna", listener, false);
  ASSERT_TRUE(browser);
  auto handle = c->register_service(unique("zc_loss"), "_http._tcp", 8098, {}, {},
                                    [states](zeroconf::service::state s) { states->add(s); });
  ASSERT_TRUE(handle);
  ASSERT_TRUE(states->waitFor([](auto s) { return s == zeroconf::service::registered; }));

  daemon.stop_daemon();
  EXPECT_TRUE(states->waitFor([](auto s) { return s == zeroconf::service::failed; }));
  EXPECT_TRUE(orv::testing::eventually([&] { return log.contains("errorCode = -65563\n"); }));
  // Reply errors carry the library's category after the location.
  for (const auto& line : log.lines()) {
    if (line.text.find("errorCode = ") == std::string::npos) continue;
    EXPECT_EQ(line.priority, 3);
    EXPECT_EQ(line.text.rfind("In bonjour_browser.cpp, line ", 0), 0u) << line.text;
    EXPECT_NE(line.text.find(":  zeroconf_category: errorCode = -65563\n"), std::string::npos)
        << line.text;
  }
  EXPECT_TRUE(log.contains("bonjour_service failed (-65563)\n"));

  // Nothing more to process: the log stays as it is.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t lines = log.lines().size();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(log.lines().size(), lines);

  EXPECT_FALSE(c->browse("", "_http._tcp", "_ravenna", listener, false));
}

// The agent keeps its one browse for the life of the process: it must
// carry on across a restart of avahi-daemon (an upgrade, a resume).
TEST(ZeroconfPeer, BrowseAndRegistrationCarryOnWhenTheDaemonRestarts) {
  ZC_REQUIRE_AVAHI();
  orv::testing::private_avahi daemon(orv::testing::private_avahi::peer);
  ASSERT_TRUE(daemon.ready());
  daemon.use();
  const std::string own = unique("zc_own");
  auto listener = boost::make_shared<recording_listener>();
  auto states = std::make_shared<EventLog<zeroconf::service::state>>();
  auto c = new_client();
  auto browser = c->browse("", "_http._tcp", own_subtype(), listener, false);
  ASSERT_TRUE(browser);
  auto handle = c->register_service(own, "_http._tcp", 8102, {own_subtype()}, {},
                                    [states](zeroconf::service::state s) { states->add(s); });
  ASSERT_TRUE(handle);
  ASSERT_TRUE(states->waitFor([](auto s) { return s == zeroconf::service::registered; }));
  ASSERT_TRUE(listener->events.waitFor(resolved_named(own)));

  // Gone: the listener hears that the service is no longer seen.
  daemon.stop_daemon();
  ASSERT_TRUE(listener->events.waitFor(removed_named(own)));
  ASSERT_TRUE(states->waitFor([](auto s) { return s == zeroconf::service::failed; }));

  // Back: published again, found again, and a service that appears
  // afterwards is reported to the browse started before the restart.
  ASSERT_TRUE(daemon.start_daemon());
  const auto registered_again = [&] {
    const auto seen = states->events();
    return std::find(std::find(seen.begin(), seen.end(), zeroconf::service::failed), seen.end(),
                     zeroconf::service::registered) != seen.end();
  };
  EXPECT_TRUE(orv::testing::eventually(registered_again));
  const auto resolved_twice = [&] {
    const auto seen = listener->events.events();
    return std::count_if(seen.begin(), seen.end(), resolved_named(own)) >= 2;
  };
  EXPECT_TRUE(orv::testing::eventually(resolved_twice));
  const std::string later = unique("zc_later");
  process publisher(
      daemon.with_bus(publish_args(later, "_http._tcp", 8103, {own_subtype()}, {"master:1"})));
  browse_event e;
  ASSERT_TRUE(listener->events.waitFor(resolved_named(later), &e));
  EXPECT_EQ(e.ipv4, std::getenv("ORV_ADDR_PEER") ? std::getenv("ORV_ADDR_PEER") : "198.18.0.2");
  EXPECT_EQ(e.port, 8103);
  EXPECT_EQ(e.txt, std::vector<std::string>{"master:1"});
}

// Alive but silent (stopped, stuck, still starting): the failing call
// itself says so, after one bounded wait, and nothing asks the daemon again;
// an operation left for when it answers starts then.
TEST(ZeroconfPeer, ADaemonThatDoesNotAnswerIsNamedByTheFailingCall) {
  ZC_REQUIRE_AVAHI();
  orv::testing::private_avahi daemon(orv::testing::private_avahi::peer);
  ASSERT_TRUE(daemon.ready());
  daemon.use();
  ASSERT_TRUE(daemon.pause());
  orv::testing::CapturedSystemLog log;
  auto c = new_client();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->register_service(unique("zc_silent"), "_http._tcp", 8104, {}, {},
                                   [](zeroconf::service::state) {}));
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(held).count(), 22);  // hang catcher
  EXPECT_EQ(zeroconf::last_error(), -65568);  // kDNSServiceErr_Timeout
  EXPECT_TRUE(log.contains("(-65568)."));
  EXPECT_EQ(zeroconf::daemon_problem(zeroconf::last_error()),
            "avahi-daemon runs but does not answer (kDNSServiceErr_Timeout, -65568): it is "
            "stopped, stuck or still starting; restart avahi-daemon if it stays so");
  EXPECT_FALSE(
      c->browse("", "_http._tcp", "_ravenna", boost::make_shared<recording_listener>(), false));
  EXPECT_EQ(zeroconf::last_error(), -65568);
  EXPECT_TRUE(zeroconf::silent_daemon(zeroconf::last_error()));

  const std::string late = unique("zc_late");
  boost::shared_ptr<zeroconf::service> registered;  // the retry's thread's until it goes
  {
    zeroconf::when_daemon_answers again([&] {
      registered =
          c->register_service(late, "_http._tcp", 8105, {}, {}, [](zeroconf::service::state) {});
      return registered != nullptr;
    });
    daemon.resume();
    EXPECT_TRUE(orv::testing::eventually(
        [&] {
          return orv::testing::commandOutput(
                     daemon.with_bus("timeout 10 avahi-browse -p -t -k _http._tcp 2>/dev/null"))
                     .find(";" + late + ";") != std::string::npos;
        },
        std::chrono::seconds(40)));
  }
}

TEST(ZeroconfPeer, ServiceOfTheOtherHostIsResolvedAndItsNameConflicts) {
  ZC_REQUIRE_AVAHI();
  orv::testing::private_avahi other(orv::testing::private_avahi::peer);
  ASSERT_TRUE(other.ready());
  const std::string name = unique("_zc_peer");
  auto listener = boost::make_shared<recording_listener>();
  auto c = new_client();
  auto browser = c->browse("", "_http._tcp", own_subtype(), listener, false);
  ASSERT_TRUE(browser);
  auto publisher = std::make_unique<process>(
      other.with_bus(publish_args(name, "_http._tcp", 8100, {own_subtype()}, {"master:1"})));

  browse_event e;
  ASSERT_TRUE(listener->events.waitFor(resolved_named(name), &e));
  EXPECT_EQ(e.ipv4, std::getenv("ORV_ADDR_PEER") ? std::getenv("ORV_ADDR_PEER") : "198.18.0.2");
  EXPECT_EQ(e.host, "zcprivate" + std::to_string(::getpid()) + ".local.");
  EXPECT_EQ(e.port, 8100);
  EXPECT_EQ(e.txt, std::vector<std::string>{"master:1"});

  // The name is taken on the network: registering it here collides.
  auto states = std::make_shared<EventLog<zeroconf::service::state>>();
  auto handle = c->register_service(name, "_http._tcp", 8101, {}, {},
                                    [states](zeroconf::service::state s) { states->add(s); });
  ASSERT_TRUE(handle);
  EXPECT_TRUE(states->waitFor([](auto s) { return s == zeroconf::service::name_collision; }));

  publisher->stop();
  EXPECT_TRUE(listener->events.waitFor(removed_named(name)));
}

// ---- host names ---------------------------------------------------------------------------

struct host_event {
  bool resolved;
  std::string host, ipv4;
};

class host_listener final : public zeroconf::hostname_browser_listener {
 public:
  void resolved(int, const char* hostname, const char* ipv4) override {
    events.add({true, hostname, ipv4});
  }
  void removed(int, const char* hostname) override { events.add({false, hostname, ""}); }
  EventLog<host_event> events;
};

TEST(ZeroconfHostname, OwnHostResolvesToItsAddress) {
  ZC_REQUIRE_AVAHI();
  auto listener = boost::make_shared<host_listener>();
  auto c = new_client();
  const std::string host = own_host() + ".local.";
  auto watch = c->browse_hostname(host, listener);
  ASSERT_TRUE(watch);
  host_event e;
  ASSERT_TRUE(listener->events.waitFor([](const host_event& ev) { return ev.resolved; }, &e));
  EXPECT_EQ(e.host, host);
  EXPECT_EQ(e.ipv4, std::getenv("ORV_ADDR_LOCAL") ? std::getenv("ORV_ADDR_LOCAL") : "198.18.0.1");
}

}  // namespace
