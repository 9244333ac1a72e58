// The proxy's life: port choice, the redundancy rule, refresh passes, saves.
#include "device_fixture.h"
#include "test_support.h"

#include "orv/testing/eventually.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

using keystrand_test::makeProxy;
using keystrand_test::readLog;
using nlohmann::json;

namespace {

// Starts from the healthy scenario and overrides the two current-address statistics. A null
// pointer erases the entry instead of setting it, so a case can model a device that reports only
// one port.
devsim::Scenario withAddresses(const char* phy1, const char* phy2) {
  devsim::Scenario s = keystrand_test::healthyScenario();
  if (phy1)
    s.set("/statistic.htm", "STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY1", phy1);
  else
    s.erase("/statistic.htm", "STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY1");
  if (phy2)
    s.set("/statistic.htm", "STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY2", phy2);
  else
    s.erase("/statistic.htm", "STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY2");
  return s;
}

// Returns the log text appended since the previous call and moves seen to the current size.
// std::min keeps substr in range if the log shrank: seen 500 with a 300-byte log yields an empty
// string instead of std::out_of_range.
std::string newLogLines(std::size_t& seen) {
  const std::string log = readLog("Keystrand_uninit.log");
  const std::string added = log.substr(std::min(seen, log.size()));
  seen = log.size();
  return added;
}

TEST(keystrandDeviceProxy, PortChoiceFromTheDevicesAddresses) {
  struct Case {
    const char* name;
    const char* phy1;
    const char* phy2;
    int phy;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"first port", "${ADDRESS}", "127.0.0.9", 0, "Using device port 'PHY1'\n"},
      {"second port", "127.0.0.9", "${ADDRESS}", 1, "Using device port 'PHY2'\n"},
      {"both: the first wins", "${ADDRESS}", "${ADDRESS}", 0, "Using device port 'PHY1'\n"},
      {"neither", "127.0.0.8", "127.0.0.9", -1, "ERROR: Can't figure out device port suffix\n"},
      {"only PHY1 given", "${ADDRESS}", nullptr, -1,
       "ERROR: Can't figure out device port suffix\n"},
  };
  // This first call only skips what earlier tests logged, so each case then sees only its own
  // lines.
  std::size_t seen = 0;
  newLogLines(seen);
  for (const auto& c : cases) {
    devsim::DeviceSimulator device{withAddresses(c.phy1, c.phy2)};
    const auto proxy = makeProxy("127.0.0.1", device.port());
    EXPECT_EQ(c.phy, proxy->phy()) << c.name;
    const std::string added = newLogLines(seen);
    EXPECT_NE(std::string::npos, added.find(c.line)) << c.name << "\n" << added;
    // Port -1 leaves the key bare, port 0 appends _PHY1 and port 1 appends _PHY2.
    EXPECT_EQ(c.phy == -1  ? "CONFIG_PARAM_X"
              : c.phy == 0 ? "CONFIG_PARAM_X_PHY1"
                           : "CONFIG_PARAM_X_PHY2",
              proxy->addPyhSuffix("CONFIG_PARAM_X"))
        << c.name;
    // Even with no port chosen, the name still comes from the device's page, not from the model
    // name that an unreachable proxy falls back to.
    EXPECT_EQ("Studio A", proxy->name()) << c.name;
  }
}

// One device reached through both ports: two simulators on two loopback
// addresses report the same name and the same pair of addresses.
struct DualPortDevice {
  devsim::DeviceSimulator phy1{withAddresses("127.0.0.1", "127.0.0.2"), 0, "127.0.0.1"};
  devsim::DeviceSimulator phy2{withAddresses("127.0.0.1", "127.0.0.2"), 0, "127.0.0.2"};
};

// Compares parsed JSON rather than text, so spacing and key order do not matter. The redundant
// form holds only a Status with Code 3 and the Redundant Device error.
bool isRedundantDocument(const Keystrand::RavennaDeviceProxy& proxy) {
  return json::parse(proxy.deviceData()) ==
         json::parse(
             R"({"Status":{"Code":3,"Errors":{"Redundant Device":"Another instance of this device already is present"},"Message":"ERROR"}})");
}

using orv::testing::eventually;

// Two proxies reach one device through its two ports, and the 30 ms interval lets refresh passes
// run during the test. While the PHY1 proxy lives, the PHY2 proxy is already redundant right after
// construction.
TEST(keystrandDeviceProxy, SecondPortProxyIsRedundantWhileTheFirstLives) {
  DualPortDevice device;
  auto first = makeProxy("127.0.0.1", device.phy1.port(), 1, 0, std::chrono::milliseconds(30));
  auto second = makeProxy("127.0.0.2", device.phy2.port(), 2, 0, std::chrono::milliseconds(30));
  ASSERT_EQ(0, first->phy());
  ASSERT_EQ(1, second->phy());
  EXPECT_TRUE(second->isRedundant());
  EXPECT_TRUE(isRedundantDocument(*second));
  EXPECT_FALSE(first->isRedundant());

  // The PHY2 proxy becomes a normal one once the PHY1 proxy has gone.
  first.reset();
  // The switch happens on the second proxy's refresh thread once a pass sees the PHY1 proxy gone,
  // so eventually polls for it.
  EXPECT_TRUE(eventually([&] { return !isRedundantDocument(*second); }));
  EXPECT_FALSE(second->isRedundant());
  EXPECT_EQ("Studio A", json::parse(second->deviceData())["Identity"]["Name"]);
}

// Reversed order: the PHY2 proxy starts alone and is normal. It becomes redundant only when a
// later pass sees the PHY1 proxy, and the PHY1 proxy itself never is.
TEST(keystrandDeviceProxy, SecondPortProxyCreatedFirstTurnsRedundantAtItsNextPass) {
  DualPortDevice device;
  auto second = makeProxy("127.0.0.2", device.phy2.port(), 2, 0, std::chrono::milliseconds(30));
  EXPECT_FALSE(second->isRedundant());
  EXPECT_FALSE(isRedundantDocument(*second));
  auto first = makeProxy("127.0.0.1", device.phy1.port(), 1, 0, std::chrono::milliseconds(30));
  EXPECT_TRUE(eventually([&] { return isRedundantDocument(*second); }));
  EXPECT_FALSE(first->isRedundant());
}

// Redundancy does not hide a network failure. After the PHY2 simulator refuses connections, the
// document shows a Network error while isRedundant stays true.
TEST(keystrandDeviceProxy, RedundantProxyOfAnUnreachableDeviceShowsTheNetworkError) {
  DualPortDevice device;
  auto first = makeProxy("127.0.0.1", device.phy1.port(), 1, 0, std::chrono::milliseconds(30));
  auto second = makeProxy("127.0.0.2", device.phy2.port(), 2, 0, std::chrono::milliseconds(30));
  ASSERT_TRUE(isRedundantDocument(*second));
  device.phy2.setFault(devsim::Fault::Refuse);
  EXPECT_TRUE(eventually(
      [&] { return json::parse(second->deviceData())["Status"]["Errors"].contains("Network"); }));
  EXPECT_TRUE(second->isRedundant());
}

// Both proxies get phy -1 and fall back to the model's name. Two unreachable proxies of the same
// model do not make either one redundant.
TEST(keystrandDeviceProxy, UnreachableDevicesOfOneModelAreNeverRedundant) {
  auto a = keystrand_test::unreachableProxy();
  auto b = keystrand_test::unreachableProxy();
  for (const auto* proxy : {a.get(), b.get()}) {
    EXPECT_EQ(-1, proxy->phy());
    EXPECT_EQ("ZANDREL.16", proxy->name());
    EXPECT_FALSE(proxy->isRedundant());
  }
}

// A save writes straight through to the simulator's config page. When the device refuses
// connections, the save throws instead of failing quietly.
TEST(keystrandDeviceProxy, SaveSendsAndKeepsTheParameters) {
  devsim::DeviceSimulator device{keystrand_test::healthyScenario()};
  auto proxy = makeProxy("127.0.0.1", device.port());
  proxy->saveDeviceConfiguration({{"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME", "Saved"}});
  EXPECT_EQ(
      "Saved",
      device.value("/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME").value_or(""));

  device.setFault(devsim::Fault::Refuse);
  EXPECT_ANY_THROW(
      proxy->saveDeviceConfiguration({{"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME", "Lost"}}));
}

// handleActions returns -1 for text that is not JSON and 0 for an empty array. It also returns 0
// for a lone object, which is converted after the log line checked below.
TEST(keystrandDeviceProxy, ActionListTextIsRead) {
  auto proxy = keystrand_test::unreachableProxy();
  EXPECT_EQ(-1, proxy->handleActions("{"));
  EXPECT_EQ(0, proxy->handleActions("[]"));
  EXPECT_EQ(0, proxy->handleActions(R"({"Path":"$.x","Data":{}})"));
  EXPECT_NE(std::string::npos,
            readLog("Keystrand_uninit.log")
                .find("Error: passed actionList is not an array. Converting...\n"));
}

// With the override at 0 and no environment variable, the default is 5000 ms. The environment
// value is rejected when it is text, 0, negative, 60000 or has trailing junk, and 40 is accepted.
// A nonzero override takes precedence over the environment.
TEST(keystrandDeviceProxy, RefreshIntervalSetting) {
  using Keystrand::RavennaDeviceProxy;
  using std::chrono::milliseconds;
  RavennaDeviceProxy::SSetRefreshInterval(milliseconds(0));
  ::unsetenv("KEYSTRAND_REFRESH_INTERVAL_MS");
  EXPECT_EQ(milliseconds(5000), RavennaDeviceProxy::SRefreshInterval());
  for (const char* ignored : {"abc", "0", "-5", "60000", "12x"}) {
    ::setenv("KEYSTRAND_REFRESH_INTERVAL_MS", ignored, 1);
    EXPECT_EQ(milliseconds(5000), RavennaDeviceProxy::SRefreshInterval()) << ignored;
  }
  ::setenv("KEYSTRAND_REFRESH_INTERVAL_MS", "40", 1);
  EXPECT_EQ(milliseconds(40), RavennaDeviceProxy::SRefreshInterval());
  RavennaDeviceProxy::SSetRefreshInterval(milliseconds(7));
  EXPECT_EQ(milliseconds(7), RavennaDeviceProxy::SRefreshInterval());
  // Restores both the override and the environment, so later tests read the default again.
  RavennaDeviceProxy::SSetRefreshInterval(milliseconds(0));
  ::unsetenv("KEYSTRAND_REFRESH_INTERVAL_MS");
}

// After failed passes the stored document is the error form; an action's
// rebuild must not claim a healthy device (with no channels) until the next
// pass reads it again.
TEST(keystrandDeviceProxy, AnActionAfterFailedPassesKeepsTheErrorForm) {
  devsim::DeviceSimulator device{keystrand_test::healthyScenario()};
  auto proxy = makeProxy("127.0.0.1", device.port(), 7);
  std::vector<std::string> lists;
  proxy->deviceDataChanged().connect([&](const std::string& text) { lists.push_back(text); });
  device.setFault(devsim::Fault::Refuse);
  // Passes are run directly here, because the hour-long default interval never starts one.
  proxy->runRefreshPass();
  proxy->runRefreshPass();
  const std::string failed = proxy->deviceData();
  ASSERT_EQ("ERROR", json::parse(failed)["Status"]["Message"]);
  ASSERT_TRUE(json::parse(failed)["Status"]["Errors"].contains("Network"));
  // From here on, only lists caused by the action count.
  lists.clear();
  // The DeleteStreamer action is accepted with 0, yet it must neither replace the stored error
  // document nor emit a change list.
  EXPECT_EQ(0, proxy->handleActions(
                   R"([{"Path":"$.Devices[?(@.Id==7)].Actions.DeleteStreamer","Data":{"Id":0}}])"));
  EXPECT_EQ(failed, proxy->deviceData());
  EXPECT_TRUE(lists.empty()) << lists.front();

  // With faults cleared, an explicit pass reads the device again and the status returns to OK.
  device.clearFaults();
  proxy->runRefreshPass();
  EXPECT_EQ("OK", json::parse(proxy->deviceData())["Status"]["Message"]);
}

// An action text nested thousands deep is refused before anything recursive
// (the JSON text writer of the log line, a copy, a comparison) touches it,
// on a stack no larger than the engine's threads get.
TEST(keystrandDeviceProxy, DeeplyNestedActionEntriesAreRefusedOnASmallStack) {
  devsim::DeviceSimulator device{keystrand_test::healthyScenario()};
  auto proxy = makeProxy("127.0.0.1", device.port(), 7);
  const std::string before = proxy->deviceData();
  // 5000 levels is far beyond the 32-level limit. array is 5000 '[' followed by 5000 ']', and
  // object wraps 1 in 5000 {"a": prefixes.
  const std::size_t depth = 5000;
  const std::string array = std::string(depth, '[') + std::string(depth, ']');
  std::string object;
  for (std::size_t i = 0; i < depth; ++i) object += R"({"a":)";
  object += "1" + std::string(depth, '}');
  struct Case {
    const char* name;
    std::string text;
  };
  // Puts the deep value in the Path, as a whole entry, and as the whole list. The object list is
  // not an array, so it goes through the conversion path first.
  const Case cases[] = {
      {"as the path", R"([{"Path":)" + array + R"(,"Data":{}}])"},
      {"as a whole entry", "[" + array + "]"},
      {"as the whole list, not an array", object},
  };
  std::size_t seen = 0;
  newLogLines(seen);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // -2 is neither result the cases expect, so a call that never assigned result would show up in
    // the check.
    int result = -2;
    // Runs the call on a 512 KiB stack. Recursing once per level through 5000 levels is what the
    // small stack guards against, so passing means the depth check comes before anything
    // recursive.
    Keystrand::SizedThread small(512 * 1024,
                                 [&] { result = proxy->handleActions(c.text.c_str()); });
    small.join();
    // Each deep entry is skipped with a warning, the call still reports 0, and the document stays
    // unchanged.
    EXPECT_EQ(0, result);
    EXPECT_NE(
        std::string::npos,
        newLogLines(seen).find("Warning: action entry nested deeper than 32 levels ignored\n"));
    EXPECT_EQ(before, proxy->deviceData());
  }
}

// A pass that reads the same answers as the last one has nothing to build:
// no log line of its own, no change list; a changed answer, or a document
// rebuilt by an action in between, still gets the whole treatment.
TEST(keystrandDeviceProxy, PassesRebuildOnlyWhenSomethingChanged) {
  devsim::DeviceSimulator device{keystrand_test::healthyScenario()};
  auto proxy = makeProxy("127.0.0.1", device.port(), 7);
  std::vector<std::string> lists;
  proxy->deviceDataChanged().connect([&](const std::string& text) { lists.push_back(text); });
  std::size_t seen = 0;
  newLogLines(seen);
  const std::string before = proxy->deviceData();

  // Empties the simulator's request record so the count below covers one pass. An unchanged pass
  // makes only the two page reads and adds no log text or change list.
  device.clearRequests();
  proxy->runRefreshPass();
  EXPECT_EQ("", newLogLines(seen));
  EXPECT_TRUE(lists.empty());
  EXPECT_EQ(before, proxy->deviceData());
  ASSERT_EQ(2u, device.requests().size()) << "the two page reads, nothing else";

  // Clock status 1 makes the pass rebuild with a PTP error and emit one list. Setting it back to 6
  // rebuilds to the starting document.
  device.setValue("/statistic.htm", "STATISTIC_PARAM_PTP_CLOCK_STATUS", "1");
  proxy->runRefreshPass();
  ASSERT_EQ(1u, lists.size());
  EXPECT_EQ("PTP Clock is Faulty",
            json::parse(proxy->deviceData())["Status"]["Errors"]["PTP_CLOCK_STATUS"]);

  device.setValue("/statistic.htm", "STATISTIC_PARAM_PTP_CLOCK_STATUS", "6");
  proxy->runRefreshPass();
  ASSERT_EQ(2u, lists.size());
  EXPECT_EQ(before, proxy->deviceData());

  // An action rebuilds the document from the parameters it saved, while the
  // device keeps answering the same bytes (it takes the save but reports its
  // old page): the next pass must rebuild from what it reads.
  std::string head;
  // Takes the config page as it reads now and pins the simulator's reply to those bytes behind a
  // status line. Later saves then do not change what a pass reads.
  Keystrand::RavennaDeviceConfiguration::fetchDevicePageHead("127.0.0.1", device.port(),
                                                             "/config.htm", head);
  device.setRawAnswer("/config.htm", "HTTP/1.1 200 OK\r\n" + head);
  // Pinning identical bytes changes nothing, so this pass emits no list.
  proxy->runRefreshPass();
  ASSERT_EQ(2u, lists.size());
  // CreateStreamer rebuilds from the saved parameters and emits a list whose first Operation is 0.
  // The next pass reads the old pinned page, finds it differs from the stored document, and
  // rebuilds back to before with Operation 2.
  EXPECT_EQ(0, proxy->handleActions(
                   R"([{"Path":"$.Devices[?(@.Id==7)].Actions.CreateStreamer",
                        "Data":{"StreamName":"New","Mapping":[{"IOGroupId":0,"InputId":0}]}}])"));
  ASSERT_EQ(3u, lists.size());
  EXPECT_EQ(0, json::parse(lists.back())[0]["Operation"]);
  proxy->runRefreshPass();
  ASSERT_EQ(4u, lists.size());
  EXPECT_EQ(2, json::parse(lists.back())[0]["Operation"]);
  EXPECT_EQ(before, proxy->deviceData());
}

// A rebuild whose I/O-group inputs (rate, channel counts) have not moved
// takes that member from the stored text: the document and the device
// entries are still exactly what a whole rebuild gives.
TEST(keystrandDeviceProxy, RebuildsKeepAnUnchangedIOGroup) {
  // Each case changes one statistic and runs one pass. The stored text must then equal the compact
  // text of a fresh createDeviceData built from the same pages. deviceEntries counts change
  // entries addressed to the device itself: 0 when only jitter moved, 1 otherwise.
  devsim::DeviceSimulator device{keystrand_test::healthyScenario()};
  auto proxy = makeProxy("127.0.0.1", device.port(), 7);
  std::vector<std::string> lists;
  proxy->deviceDataChanged().connect([&](const std::string& text) { lists.push_back(text); });
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    std::size_t deviceEntries;
  };
  const Case cases[] = {
      {"jitter only", "STATISTIC_PARAM_PTP_CLOCK_DRIFT", "99", 0},
      {"clock state", "STATISTIC_PARAM_PTP_CLOCK_STATUS", "1", 1},
      {"sample rate 96 kHz", "STATISTIC_PARAM_STATUS", "805306368", 1},
      {"clock state again", "STATISTIC_PARAM_PTP_CLOCK_STATUS", "6", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lists.clear();
    device.setValue("/statistic.htm", c.key, c.value);
    proxy->runRefreshPass();
    Keystrand::ParameterMap config;
    Keystrand::ParameterMap statistics;
    std::string status;
    // Reads the same pages the pass just read, because the simulator is not touched in between.
    Keystrand::RavennaDeviceProxy::SFetchDeviceConfiguration("127.0.0.1", device.port(), config,
                                                             statistics, status);
    const json whole = proxy->createDeviceData(config, statistics, status);
    EXPECT_EQ(Keystrand::compactText(whole), proxy->deviceData());
    std::size_t deviceEntries = 0;
    for (const auto& text : lists)
      for (const auto& entry : json::parse(text))
        if (entry["Path"] == "$.Devices[?(@.Id==7)]") {
          ++deviceEntries;
          // Every device-level entry carries the whole rebuilt document as its Data.
          EXPECT_EQ(whole, entry["Data"]);
        }
    EXPECT_EQ(c.deviceEntries, deviceEntries);
  }
}

}  // namespace

namespace {

// A pass that outlasts the shutdown limit: destruction logs the timeout and
// still waits for the thread, so nothing of the proxy is freed under it.
TEST(keystrandDeviceProxy, DestructionWaitsForALongPass) {
  devsim::DeviceSimulator device{keystrand_test::healthyScenario()};
  auto proxy = makeProxy("127.0.0.1", device.port(), 1, 0, std::chrono::milliseconds(30));
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  // The callback holds the refresh thread inside a change notification until released is set,
  // making the pass outlast the shutdown limit.
  proxy->deviceDataChanged().connect([&](const std::string&) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  // The new name makes the next 30 ms pass emit a change and enter the callback. The wait allows
  // 20 s for that to happen.
  device.setValue("/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME", "Slow");
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  // Destruction runs on its own thread because it blocks while the pass is held.
  std::thread destroyer([&] { proxy.reset(); });
  const char* timeoutLine =
      "ERROR: timeout while waiting for refresh thread to shut down. Shutting down by force.\n";
  // The timeout line must appear while the pass is still held. Only then is the pass released, and
  // the join shows that the destructor returned after the thread finished.
  EXPECT_TRUE(eventually(
      [&] { return readLog("Keystrand_uninit.log").find(timeoutLine) != std::string::npos; }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  destroyer.join();
  // reset leaves the unique_ptr null once destruction has completed.
  EXPECT_EQ(nullptr, proxy);
}

}  // namespace
