// The engine's actions through the loaded plug-in: what each one writes to
// the simulated device, what it logs, and the change list that follows.
#include "device_fixture.h"
#include "test_support.h"

#include "orv/testing/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using orv::testing::ChangeCollector;
using orv::testing::devicePath;
using orv::testing::healthyScenario;
using orv::testing::initJson;
using orv::testing::plugin;
using orv::testing::readLog;
using orv::testing::receiverPath;
using orv::testing::streamerPath;

namespace {

// Must match the Id in the "$.Devices[?(@.Id==7)]" path that action() builds and the id passed to
// plugin().create(), so change-list paths come out as streamerPath(7, ...) and receiverPath(7,
// ...).
constexpr unsigned int kDeviceId = 7;

// Device keys number slots from 1, while action ids and change-list paths count from 0. Streamer
// id 0 is serverKey(1, ...), and DeleteStreamer Id 31 clears serverKey(32, ...).
std::string serverKey(int n, const std::string& suffix) {
  return "CONFIG_PARAM_AUDIO_SERVER_STREAM_" + std::to_string(n) + suffix;
}
// Receivers use the same numbering: receiver id 2 lives under clientKey(3, ...).
std::string clientKey(int n, const std::string& suffix) {
  return "CONFIG_PARAM_AUDIO_CLIENT_STREAM_" + std::to_string(n) + suffix;
}

// Builds one action-list entry addressed to this device. DispatchReadsTheList shows the plug-in
// also accepts a bare "Actions.<name>" path, and logs an unknown name as a warning quoting the
// whole entry.
json action(const std::string& name, json data) {
  return json{{"Path", "$.Devices[?(@.Id==7)].Actions." + name}, {"Data", std::move(data)}};
}

// Each input becomes one mapping entry, all in one IOGroup. A mapping whose entries are all in
// group 1 is dropped without a log line or request, so the CreateStreamer tests keep the default
// group 0.
json streamerMapping(std::vector<int> inputs, int group = 0) {
  json mapping = json::array();
  for (int input : inputs) mapping.push_back(json{{"IOGroupId", group}, {"InputId", input}});
  return mapping;
}

// Each output becomes an entry whose Id and single OutputId are both that number. An entry without
// "Outputs" makes CreateReceiver do nothing.
json receiverMapping(std::vector<int> outputs) {
  json mapping = json::array();
  for (int output : outputs)
    mapping.push_back(json{
        {"Id", output}, {"Outputs", json::array({json{{"IOGroupId", 0}, {"OutputId", output}}})}});
  return mapping;
}

// One device behind the plug-in. Without `fastRefresh` the first refresh
// pass comes 5 s after creation, so an action's change list is the one the
// action itself emits.
class keystrandActions : public ::testing::Test {
 protected:
  // The callback is removed before the device is destroyed, the reverse of create(). Unsetting the
  // variable keeps a fast refresh interval from leaking into the next test.
  void TearDown() override {
    if (token) plugin().unregisterCallback(*token);
    if (handle) plugin().destroy(handle);
    ::unsetenv("KEYSTRAND_REFRESH_INTERVAL_MS");
  }

  // Builds the simulator from the current `scenario`, so tests edit `scenario` before calling
  // this. The refresh variable is set or cleared on every call, so a value from an earlier
  // create(true) does not carry over.
  void create(bool fastRefresh = false) {
    if (fastRefresh)
      ::setenv("KEYSTRAND_REFRESH_INTERVAL_MS", "50", 1);
    else
      ::unsetenv("KEYSTRAND_REFRESH_INTERVAL_MS");
    device = std::make_unique<devsim::DeviceSimulator>(scenario);
    const std::string text = initJson("Keystrand ZANDREL.16", "127.0.0.1", device->port());
    // accept() checks the init text before create(); both return 0 on success. An ASSERT failure
    // ends the test before a null handle can be used.
    ASSERT_EQ(0, plugin().accept(text.c_str()));
    ASSERT_EQ(0, plugin().create(kDeviceId, text.c_str(), &handle));
    ASSERT_NE(nullptr, handle);
    token = plugin().registerCallback(handle, &orv::testing::collectChange, &changes);
    // Forgets the requests and log lines produced while the device was being created, so
    // requestsTo() and logLines() see only what the test itself triggers.
    device->clearRequests();
    logMark = readLog("keystrand").size();
  }

  int act(const json& list) { return plugin().action(handle, list.dump().c_str()); }
  // Takes raw text so that a malformed list such as "[{" reaches the plug-in unparsed.
  int act(const std::string& text) { return plugin().action(handle, text.c_str()); }

  json document() { return json::parse(plugin().document(handle)); }

  // Log lines written since create(), without their time stamps.
  std::vector<std::string> logLines() {
    const std::string added = readLog("keystrand").substr(logMark);
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < added.size()) {
      auto end = added.find('\n', start);
      if (end == std::string::npos) end = added.size();
      const std::string line = added.substr(start, end - start);
      const auto tab = line.find(":\t");
      lines.push_back(tab == std::string::npos ? line : line.substr(tab + 2));
      start = end + 1;
    }
    return lines;
  }
  // Matches whole lines exactly; loggedPrefix() is for lines whose tail varies.
  bool logged(const std::string& line) {
    for (const auto& l : logLines())
      if (l == line) return true;
    return false;
  }
  // rfind with position 0 looks for the prefix only at the start of the line.
  bool loggedPrefix(const std::string& prefix) {
    for (const auto& l : logLines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // Returns requests to one page in the order the simulator received them. Tests rely on that
  // order when they index saves[0] and saves[1].
  std::vector<devsim::ReceivedRequest> requestsTo(const std::string& page) {
    std::vector<devsim::ReceivedRequest> found;
    for (auto& r : device->requests())
      if (r.page == page) found.push_back(r);
    return found;
  }

  // The parameter lines of a request, without the transport headers.
  static devsim::HeaderLines parameters(const devsim::ReceivedRequest& request) {
    devsim::HeaderLines found;
    for (const auto& h : request.headers)
      if (h.first.rfind("CONFIG_", 0) == 0 || h.first.rfind("CONNECT_", 0) == 0 ||
          h.first.rfind("ZANDREL_", 0) == 0)
        found.push_back(h);
    return found;
  }

  std::string config(const std::string& key) {
    // "<missing>" keeps an absent key apart from a value stored as empty, such as a cleared stream
    // name.
    return device->value("/config.htm", key).value_or("<missing>");
  }

  // Auto-configuration's attempts take their time: a longer default wait.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return orv::testing::eventually(done, limit);
  }

  // Tests that need a different device edit this before create(). Tests that create several
  // devices reset it with healthyScenario() for each case.
  devsim::Scenario scenario = healthyScenario();
  std::unique_ptr<devsim::DeviceSimulator> device;
  ChangeCollector changes;
  // Null when no device is alive. Tests that loop destroy the device themselves and null this
  // together with `token`, so TearDown does not destroy it again.
  void* handle = nullptr;
  std::optional<unsigned long long> token;
  // The log file's length when counting started; logLines() reads from this offset.
  std::size_t logMark = 0;
};

// How the list and its entries are read; no case here reaches the device.
TEST_F(keystrandActions, DispatchReadsTheList) {
  create();
  struct Case {
    const char* name;
    std::string list;
    int result;
    std::vector<std::string> lines;  // the whole log of the call, after the entry's own line
  };
  const std::vector<Case> cases = {
      {"not JSON", "[{", -1, {"Error: failed to parse actionList JSON: "}},
      {"empty array", "[]", 0, {}},
      {"unknown action",
       R"([{"Data":{},"Path":"$.Actions.Reboot"}])",
       0,
       {R"(Warning: Unknown or unexpected action: {"Data":{},"Path":"$.Actions.Reboot"})"}},
      {"entry not an object", "[7]", 0, {"Warning: Unknown or unexpected action: 7"}},
      {"entry without a path",
       R"([{"Data":{"Id":1}}])",
       0,
       {R"(Warning: Unknown or unexpected action: {"Data":{"Id":1}})"}},
      {"fractional id ignored",
       json::array({action("DeleteStreamer", {{"Id", 3.0}})}).dump(),
       0,
       {}},
      {"id as text ignored", json::array({action("DeleteReceiver", {{"Id", "3"}})}).dump(), 0, {}},
      {"data not an object",
       json::array({action("SetSampleRate", json::array({48000}))}).dump(),
       0,
       {}},
      {"streamer of group 1 only",
       json::array(
           {action("CreateStreamer", {{"StreamName", "x"}, {"Mapping", streamerMapping({0}, 1)}})})
           .dump(),
       0,
       {}},
      {"receiver mapping without outputs",
       json::array({action("CreateReceiver",
                           {{"StreamName", "x"}, {"Mapping", json::array({json{{"Id", 0}}})}})})
           .dump(),
       0,
       {}},
      {"negative rate ignored",
       json::array({action("SetSampleRate", {{"SampleRate", -48000}})}).dump(),
       0,
       {}},
      {"negative id rejected",
       json::array({action("DeleteStreamer", {{"Id", -1}})}).dump(),
       0,
       {">> Deleting streamer with id: 4294967295", "ERROR: invalid streamer index"}},
      {"path that is not a text",
       R"([{"Path":["Actions.DeleteStreamer"],"Data":{"Id":40}}])",
       0,
       {">> Deleting streamer with id: 40", "ERROR: invalid streamer index"}},
      {"streamer id past the last slot",
       json::array({action("DeleteStreamer", {{"Id", 32}})}).dump(),
       0,
       {">> Deleting streamer with id: 32", "ERROR: invalid streamer index"}},
      {"id beyond the signed range ignored",
       R"([{"Path":"Actions.DeleteStreamer","Data":{"Id":18446744073709551615}}])",
       0,
       {}},
      {"single object converted",
       action("DeleteReceiver", {{"Id", 32}}).dump(),
       0,
       {"Error: passed actionList is not an array. Converting...",
        ">> Deleting receiver with id: 32", "ERROR: invalid receiver index"}},
      {"unsupported rate",
       json::array({action("SetSampleRate", {{"SampleRate", 32000}})}).dump(),
       0,
       {">> Applying new sample rate: 32000",
        "WARNING: Can't find configuration value for parameter: ZANDREL_CONFIG_PARAM_SETTING",
        "ERROR: unsupported sample rate"}},
  };
  for (const auto& c : cases) {
    // Each case is measured from its own start, so earlier cases' lines don't count.
    logMark = readLog("keystrand").size();
    EXPECT_EQ(c.result, act(c.list)) << c.name;
    std::vector<std::string> lines = logLines();
    ASSERT_FALSE(lines.empty()) << c.name;
    // The plug-in's first line for every call starts with "Engine requests action '"; only the
    // lines after it are compared.
    EXPECT_EQ(0u, lines[0].rfind("Engine requests action '", 0)) << c.name;
    lines.erase(lines.begin());
    // A parse failure returns -1 and appends the parser's own message to the fixed prefix, so only
    // the prefix is compared.
    if (c.result == -1) {
      ASSERT_EQ(1u, lines.size()) << c.name;
      EXPECT_EQ(0u, lines[0].rfind(c.lines[0], 0)) << c.name << ": " << lines[0];
    } else {
      // A refused operation still refreshes, silently: nothing changed.
      EXPECT_EQ(c.lines, lines) << c.name;
    }
  }
  // No case, not even the invalid ids or the unsupported rate, sends a request or produces a
  // change list.
  EXPECT_TRUE(device->requests().empty());
  EXPECT_EQ(0u, changes.pending());
}

TEST_F(keystrandActions, CreateStreamerWritesTheSlot) {
  struct Case {
    const char* name;
    json data;
    std::map<std::string, std::string> saved;  // keys of slot 2 (slot 1 is in use)
    std::vector<std::string> lines;
  };
  // _STREAM_NAME is saved with the blank as %20, while the log lines and the document keep the
  // plain name.
  const std::vector<Case> cases = {
      {"defaults",
       {{"StreamName", "New One"}, {"Mapping", streamerMapping({5, 3, 4})}},
       {{"_STREAM_NAME", "New%20One"},
        {"_START_CH", "3"},
        {"_NUM_CH", "2"},
        {"_PHY_SELECTOR", "0"},
        {"_IP_ADDRESS_DST_PHY1", "239.69.1.2"},
        {"_RTP_DST_PHY1", "0"},
        {"_RTCP_DST_PHY1", "5005"},
        {"_FRAME_SIZE", "48"},
        {"_FORMAT", "1"},
        {"_ENABLE", "1"}},
       {">> Creating new streamer: 'New One'",
        " Dest IP: 239.69.1.2 - RTP port: 0 - RTCP port: 5005",
        "  start channel: 3 - channel count: 3", "Streamer was successfully created"}},
      {"described",
       {{"StreamName", "Desk"},
        {"Mapping", streamerMapping({1, 3, 3})},
        {"StreamDescription",
         {{"Address", "239.1.2.3"}, {"Port", 5005}, {"Codec", " am824"}, {"FrameSize", 16}}}},
       {{"_START_CH", "1"},
        {"_NUM_CH", "2"},
        {"_IP_ADDRESS_DST_PHY1", "239.1.2.3"},
        {"_RTP_DST_PHY1", "5005"},
        {"_RTCP_DST_PHY1", "5006"},
        {"_FRAME_SIZE", "16"},
        {"_FORMAT", "3"}},
       {">> Creating new streamer: 'Desk'",
        " Dest IP: 239.1.2.3 - RTP port: 5005 - RTCP port: 5006",
        "  start channel: 1 - channel count: 3", "Streamer was successfully created"}},
      {"blank automatic address, port as text",
       {{"StreamName", "S"},
        {"Mapping", streamerMapping({0})},
        {"StreamDescription", {{"Address", " 0.0.0.0 "}, {"Port", "5005"}, {"Codec", "L16"}}}},
       {{"_IP_ADDRESS_DST_PHY1", "239.69.1.2"},
        {"_RTP_DST_PHY1", "0"},
        {"_RTCP_DST_PHY1", "5005"},
        {"_FORMAT", "0"},
        {"_NUM_CH", "0"}},
       {">> Creating new streamer: 'S'", " Dest IP: 239.69.1.2 - RTP port: 0 - RTCP port: 5005",
        "  start channel: 0 - channel count: 1", "Streamer was successfully created"}},
      {"description that is not an object",
       {{"StreamName", "D"}, {"Mapping", streamerMapping({7})}, {"StreamDescription", "239.1.2.3"}},
       {{"_IP_ADDRESS_DST_PHY1", "239.69.1.2"},
        {"_RTP_DST_PHY1", "0"},
        {"_RTCP_DST_PHY1", "5005"},
        {"_FORMAT", "1"},
        {"_FRAME_SIZE", "48"},
        {"_START_CH", "7"},
        {"_NUM_CH", "0"}},
       {">> Creating new streamer: 'D'", " Dest IP: 239.69.1.2 - RTP port: 0 - RTCP port: 5005",
        "  start channel: 7 - channel count: 1", "Streamer was successfully created"}},
      // The given address goes out as it came, trailing blank included (the
      // simulated device trims what it stores).
      {"address with a trailing blank, port 5004",
       {{"StreamName", "T"},
        {"Mapping", streamerMapping({2, 3})},
        {"StreamDescription", {{"Address", "239.1.2.3 "}, {"Port", 5004}}}},
       {{"_RTP_DST_PHY1", "5004"},
        {"_RTCP_DST_PHY1", "5005"},
        {"_FORMAT", "1"},
        {"_FRAME_SIZE", "48"}},
       {">> Creating new streamer: 'T'", " Dest IP: 239.1.2.3  - RTP port: 5004 - RTCP port: 5005",
        "  start channel: 2 - channel count: 2", "Streamer was successfully created"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh device, since the previous case's streamer would occupy slot 2.
    scenario = healthyScenario();
    create();
    EXPECT_EQ(0, act(json::array({action("CreateStreamer", c.data)})));
    for (const auto& [suffix, value] : c.saved)
      EXPECT_EQ(value, config(serverKey(2, suffix))) << suffix;
    std::vector<std::string> lines = logLines();
    ASSERT_GE(lines.size(), c.lines.size() + 1);
    EXPECT_EQ(c.lines,
              std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + c.lines.size()));

    // Two saves, the switch-on last.
    const auto saves = requestsTo("/save.htm");
    ASSERT_EQ(2u, saves.size());
    EXPECT_EQ((devsim::HeaderLines{{serverKey(2, "_ENABLE"), "1"}}), parameters(saves[1]));
    EXPECT_EQ(9u, parameters(saves[0]).size());

    // The change list arrives before Action returns.
    ASSERT_EQ(1u, changes.pending());
    // Operation 0 adds the streamer at id 1, and its data equals the document's entry for that
    // streamer.
    const json list = *changes.next();
    ASSERT_EQ(1u, list.size()) << list.dump();
    EXPECT_EQ(0, list[0]["Operation"]);
    EXPECT_EQ(streamerPath(kDeviceId, 1), list[0]["Path"]);
    EXPECT_EQ(document()["Streamers"][1], list[0]["Data"]);
    // A given address is recorded as sent.
    const json* description =
        c.data.contains("StreamDescription") ? &c.data["StreamDescription"] : nullptr;
    if (description && description->contains("Address") &&
        (*description)["Address"].get<std::string>().find("0.0.0.0") == std::string::npos) {
      EXPECT_EQ((*description)["Address"], list[0]["Data"]["StreamDescription"]["Address"]);
    }

    // Removes this case's device by hand, so the next create() starts from nothing and TearDown
    // finds nothing left.
    plugin().unregisterCallback(*token);
    token.reset();
    plugin().destroy(handle);
    handle = nullptr;
  }
}

TEST_F(keystrandActions, CreateStreamerRefusals) {
  create();
  struct Case {
    const char* name;
    std::vector<int> channels;
    std::string line;
  };
  // {1,3} leaves out channel 2, and {2,2} covers one channel with two entries. By contrast,
  // {1,3,3} in the previous test passes because it spans three channels with three entries.
  const std::vector<Case> cases = {
      {"gap",
       {1, 3},
       "ERROR: Got unexpected mapping channels in createStreamer action. Channel indices are not "
       "contiguous, as requested"},
      {"repeat without the span",
       {2, 2},
       "ERROR: Got unexpected mapping channels in createStreamer action. Channel indices are not "
       "contiguous, as requested"},
  };
  for (const auto& c : cases) {
    logMark = readLog("keystrand").size();
    EXPECT_EQ(
        0,
        act(json::array({action(
            "CreateStreamer", {{"StreamName", "x"}, {"Mapping", streamerMapping(c.channels)}})})));
    EXPECT_TRUE(logged(c.line)) << c.name;
  }
  // Neither refusal writes anything to the device.
  EXPECT_TRUE(requestsTo("/save.htm").empty());

  // Every slot in use.
  for (int n = 1; n <= 32; ++n) device->setValue("/config.htm", serverKey(n, "_ENABLE"), "1");
  plugin().unregisterCallback(*token);
  token.reset();
  plugin().destroy(handle);
  handle = nullptr;
  scenario = device->state();
  create();
  EXPECT_EQ(0, act(json::array({action(
                   "CreateStreamer", {{"StreamName", "x"}, {"Mapping", streamerMapping({0})}})})));
  EXPECT_TRUE(logged("ERROR: can't find free streamer slot"));
  // With no free slot, nothing is saved.
  EXPECT_TRUE(requestsTo("/save.htm").empty());
}

TEST_F(keystrandActions, TwoStreamersInOneListTakeTwoSlots) {
  create();
  const json entry =
      action("CreateStreamer", {{"StreamName", "x"}, {"Mapping", streamerMapping({0, 1})}});
  EXPECT_EQ(0, act(json::array({entry, entry})));
  EXPECT_EQ("1", config(serverKey(2, "_ENABLE")));
  EXPECT_EQ("1", config(serverKey(3, "_ENABLE")));
  EXPECT_EQ("239.69.1.3", config(serverKey(3, "_IP_ADDRESS_DST_PHY1")));
  const json list = *changes.next();
  ASSERT_EQ(2u, list.size()) << list.dump();
  EXPECT_EQ(streamerPath(kDeviceId, 1), list[0]["Path"]);
  EXPECT_EQ(streamerPath(kDeviceId, 2), list[1]["Path"]);
}

// When the first entry's switch-on fails, its slot still counts as free and
// the second entry takes the same one.
TEST_F(keystrandActions, FailedSwitchOnLeavesTheSlotFree) {
  create();
  // The trailing 1 lets one save through, and every later save answers 404; OutcomesThatGiveUp
  // calls this count savesBeforeFault. The first entry's nine-parameter save lands and its
  // switch-on fails. The second entry's save to the same slot then fails, giving three requests
  // and two error lines.
  device->setFault("/save.htm", devsim::Fault::NotFound, 1);
  const json entry =
      action("CreateStreamer", {{"StreamName", "x"}, {"Mapping", streamerMapping({0})}});
  EXPECT_EQ(0, act(json::array({entry, entry})));
  const auto saves = requestsTo("/save.htm");
  ASSERT_EQ(3u, saves.size());
  EXPECT_EQ((devsim::HeaderLines{{serverKey(2, "_ENABLE"), "1"}}), parameters(saves[1]));
  const devsim::HeaderLines second = parameters(saves[2]);
  ASSERT_EQ(9u, second.size());
  // Every parameter of the third request names slot 2, the slot the first entry left switched off.
  for (const auto& [name, value] : second) EXPECT_EQ(0u, name.rfind(serverKey(2, "_"), 0)) << name;
  EXPECT_EQ("0", config(serverKey(2, "_ENABLE")));
  EXPECT_EQ("x", config(serverKey(2, "_STREAM_NAME")));  // the first save went through
  const std::vector<std::string> lines = logLines();
  EXPECT_EQ(2, std::count(lines.begin(), lines.end(),
                          "ERROR: Error while setting new device state in createStreamer: "
                          "Response returned with status code: 404"));
}

// A path naming both actions is handled as CreateStreamer. Slot 1 staying switched on shows that
// the Id in Data did not delete streamer 0.
TEST_F(keystrandActions, PathNamingTwoActionsCreatesTheStreamer) {
  create();
  const json entry = {
      {"Path", "Actions.DeleteStreamer/Actions.CreateStreamer"},
      {"Data", {{"StreamName", "x"}, {"Id", 0}, {"Mapping", streamerMapping({0})}}}};
  EXPECT_EQ(0, act(json::array({entry})));
  EXPECT_TRUE(logged(">> Creating new streamer: 'x'"));
  EXPECT_EQ("1", config(serverKey(1, "_ENABLE")));
}

TEST_F(keystrandActions, DeleteStreamerClearsTheSlot) {
  create();
  // Deleting sends _ENABLE 0 alone first, then a second save that clears the name, start channel
  // and channel count. The destination address is not among the cleared keys.
  EXPECT_EQ(0, act(json::array({action("DeleteStreamer", {{"Id", 0}})})));
  const std::vector<std::string> lines = logLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{">> Deleting streamer with id: 0",
                                      "Streamer was successfully deleted"}),
            std::vector<std::string>(lines.begin() + 1, lines.begin() + 3));
  const auto saves = requestsTo("/save.htm");
  ASSERT_EQ(2u, saves.size());
  EXPECT_EQ((devsim::HeaderLines{{serverKey(1, "_ENABLE"), "0"}}), parameters(saves[0]));
  EXPECT_EQ("0", config(serverKey(1, "_ENABLE")));
  EXPECT_EQ("", config(serverKey(1, "_STREAM_NAME")));
  EXPECT_EQ("0", config(serverKey(1, "_START_CH")));
  EXPECT_EQ("0", config(serverKey(1, "_NUM_CH")));
  EXPECT_EQ("239.69.1.1", config(serverKey(1, "_IP_ADDRESS_DST_PHY1")));  // left as it was
  // Operation 2 removes the entry and carries empty Data.
  const json list = *changes.next();
  EXPECT_EQ(json::array({json{
                {"Data", json::object()}, {"Operation", 2}, {"Path", streamerPath(kDeviceId, 0)}}}),
            list);

  // The last slot; a slot not in use is cleared all the same.
  EXPECT_EQ(0, act(json::array({action("DeleteStreamer", {{"Id", 31}})})));
  EXPECT_EQ("0", config(serverKey(32, "_NUM_CH")));
  // Each delete takes two saves, so there are four after both.
  EXPECT_EQ(4u, requestsTo("/save.htm").size());
}

// Per-port names follow the port that reaches the device: "_PHY2" and
// selector 1 through the second port, no suffix and selector 0 while the port
// is undetermined.
TEST_F(keystrandActions, PortNamesAndSelector) {
  struct Case {
    const char* name;
    const char* phy1;
    const char* phy2;
    std::string suffix;
    std::string selector;
  };
  // In the first case PHY2 is given "${ADDRESS}" and PHY1 another address. In the second case both
  // PHY addresses are other addresses, so the port stays undetermined.
  const std::vector<Case> cases = {
      {"second port", "127.0.0.9", "${ADDRESS}", "_PHY2", "1"},
      {"port undetermined", "127.0.0.8", "127.0.0.9", "", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario = healthyScenario();
    scenario.set("/statistic.htm", "STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY1", c.phy1);
    scenario.set("/statistic.htm", "STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY2", c.phy2);
    create();
    EXPECT_EQ(
        0,
        act(json::array(
            {action("CreateStreamer", {{"StreamName", "x"}, {"Mapping", streamerMapping({0})}}),
             action("CreateReceiver", {{"StreamName", "y"}, {"Mapping", receiverMapping({0})}})})));
    const auto saves = requestsTo("/save.htm");
    // Three saves: the streamer's nine parameters, its switch-on, and the receiver's single save.
    ASSERT_EQ(3u, saves.size());
    const devsim::HeaderLines streamer = parameters(saves[0]);
    // Looks up a key in the streamer's first save; "<not sent>" marks a key absent from that save,
    // so a wrong suffix fails visibly.
    const auto sent = [&](const std::string& name) -> std::string {
      for (const auto& [key, value] : streamer)
        if (key == name) return value;
      return "<not sent>";
    };
    EXPECT_EQ(c.selector, sent(serverKey(2, "_PHY_SELECTOR")));
    EXPECT_EQ("239.69.1.2", sent(serverKey(2, "_IP_ADDRESS_DST" + c.suffix)));
    EXPECT_EQ("0", sent(serverKey(2, "_RTP_DST" + c.suffix)));
    EXPECT_EQ("5005", sent(serverKey(2, "_RTCP_DST" + c.suffix)));
    EXPECT_EQ("48", sent(serverKey(2, "_FRAME_SIZE")));
    EXPECT_EQ(9u, streamer.size());
    // Receiver names never carry a port suffix.
    EXPECT_EQ(c.selector, config(clientKey(1, "_PHY_SELECTOR")));
    EXPECT_EQ("y", config(clientKey(1, "_STREAM_NAME")));
    plugin().unregisterCallback(*token);
    token.reset();
    plugin().destroy(handle);
    handle = nullptr;
  }
}

TEST_F(keystrandActions, FailedSavesAreLogged) {
  create();
  // Without a count, every save answers 404.
  device->setFault("/save.htm", devsim::Fault::NotFound);
  struct Case {
    json entry;
    std::string line;
  };
  const std::string tail = "Response returned with status code: 404";
  const std::vector<Case> cases = {
      {action("CreateStreamer", {{"StreamName", "x"}, {"Mapping", streamerMapping({0})}}),
       "ERROR: Error while setting new device state in createStreamer: " + tail},
      {action("DeleteStreamer", {{"Id", 0}}),
       "ERROR: Error while setting new device state in deleteStreamer: " + tail},
      {action("CreateReceiver", {{"StreamName", "x"}, {"Mapping", receiverMapping({0})}}),
       "ERROR: Error while setting new device state in createReceiver: " + tail},
      {action("DeleteReceiver", {{"Id", 2}}),
       "ERROR: Error while setting new device state in deleteReceiver: " + tail},
      {action("SetSampleRate", {{"SampleRate", 96000}}),
       "ERROR: Error while setting new device state in setSampleRate: " + tail},
  };
  json all = json::array();
  for (const auto& c : cases) all.push_back(c.entry);
  // All five entries go in one list, so a failing entry does not stop the ones after it.
  EXPECT_EQ(0, act(all));
  for (const auto& c : cases) EXPECT_TRUE(logged(c.line)) << c.line;
  // One request per operation: a failed first save is not followed by the second.
  EXPECT_EQ(cases.size(), requestsTo("/save.htm").size());
  // Nothing was recorded, so nothing changed and no receiver is pending.
  EXPECT_EQ(0u, changes.pending());
  EXPECT_EQ(orv::testing::healthyDocument(kDeviceId, device->port()), document());
}

TEST_F(keystrandActions, CreateReceiverLeavesTheSlotPending) {
  scenario.set("/config.htm", clientKey(1, "_ENABLE"), "1");
  scenario.set("/config.htm", clientKey(2, "_ENABLE"), "1");
  create();
  EXPECT_EQ(
      0,
      act(json::array(
          {action("CreateReceiver", {{"StreamName", "First"}, {"Mapping", receiverMapping({0})}}),
           action("CreateReceiver",
                  {{"StreamName", "Far Away"}, {"Mapping", receiverMapping({9, 8, 10, 11})}})})));
  // Slots 0..2 are switched on: the first takes slot 3, the second slot 4
  // because slot 3 is now pending.
  EXPECT_TRUE(logged(">> Creating new receiver: 'Far Away'"));
  EXPECT_TRUE(logged("  startChannel: 8 - channelCount: 4"));
  EXPECT_TRUE(logged("Receiver was successfully created"));
  // Mapping {9,8,10,11} starts at channel 8 with four channels, saved as _CHANNELS 3 (count minus
  // one). _ENABLE stays 0 because the slot is only pending until auto-configuration switches it
  // on.
  const std::map<std::string, std::string> saved = {{"_STREAM_NAME", "Far%20Away"},
                                                    {"_PHY_SELECTOR", "0"},
                                                    {"_START_STREAM_CH", "8"},
                                                    {"_CHANNELS", "3"},
                                                    {"_CH_USE_255_224", "4294967295"},
                                                    {"_CH_USE_223_292", "4294967295"},
                                                    {"_CH_USE_191_160", "4294967295"},
                                                    {"_CH_USE_159_128", "4294967295"},
                                                    {"_CH_USE_127_96", "4294967295"},
                                                    {"_CH_USE_95_64", "4294967295"},
                                                    {"_CH_USE_63_32", "4294967295"},
                                                    {"_CH_USE_31_0", "4294967295"},
                                                    {"_CH_WRITE", "0"},
                                                    {"_UNICAST", "0"},
                                                    {"_TRANSFER", "3"},
                                                    {"_BACKUP_STREAM", "0"},
                                                    {"_AUTOMATIC_CONFIG", "1"},
                                                    {"_ENABLE", "0"}};
  for (const auto& [suffix, value] : saved)
    EXPECT_EQ(value, config(clientKey(5, suffix))) << suffix;
  EXPECT_EQ("First", config(clientKey(4, "_STREAM_NAME")));
  // Each receiver takes one save; unlike streamers, there is no separate switch-on save.
  EXPECT_EQ(2u, requestsTo("/save.htm").size());

  // Pending slots are listed with State 0 while switched off on the device.
  const json receivers = document()["Receivers"];
  // Pending slots are still listed, so there are five receivers: three active with State 3 and two
  // pending with State 0.
  ASSERT_EQ(5u, receivers.size()) << receivers.dump();
  EXPECT_EQ(3, receivers[3]["Id"]);
  EXPECT_EQ(0, receivers[3]["Status"]["State"]);
  EXPECT_EQ(4, receivers[4]["Id"]);
  EXPECT_EQ(0, receivers[4]["Status"]["State"]);
  EXPECT_EQ("Far Away", receivers[4]["StreamName"]);
  EXPECT_EQ(3, receivers[2]["Status"]["State"]);
  const json list = *changes.next();
  ASSERT_EQ(2u, list.size()) << list.dump();
  EXPECT_EQ((json{{"Data", receivers[3]}, {"Operation", 0}, {"Path", receiverPath(kDeviceId, 3)}}),
            list[0]);
  EXPECT_EQ((json{{"Data", receivers[4]}, {"Operation", 0}, {"Path", receiverPath(kDeviceId, 4)}}),
            list[1]);

  // Deleting a pending receiver drops it: the slot is no longer listed.
  EXPECT_EQ(0, act(json::array({action("DeleteReceiver", {{"Id", 4}})})));
  EXPECT_TRUE(logged("Receiver was successfully deleted"));
  // The delete clears the name and channel count but, as with streamers, leaves the channel-use
  // words as they were.
  EXPECT_EQ("", config(clientKey(5, "_STREAM_NAME")));
  EXPECT_EQ("0", config(clientKey(5, "_CHANNELS")));
  EXPECT_EQ("4294967295", config(clientKey(5, "_CH_USE_31_0")));  // left as it was
  EXPECT_EQ(4u, document()["Receivers"].size());
  EXPECT_EQ(
      (json::array({json{
          {"Data", json::object()}, {"Operation", 2}, {"Path", receiverPath(kDeviceId, 4)}}})),
      *changes.next());
}

TEST_F(keystrandActions, CreateReceiverRefusals) {
  // Thirty-one slots in use leave only slot 32 (receiver id 31).
  for (int n = 1; n <= 31; ++n) scenario.set("/config.htm", clientKey(n, "_ENABLE"), "1");
  create();
  EXPECT_EQ(
      0, act(json::array({action("CreateReceiver",
                                 {{"StreamName", "x"}, {"Mapping", receiverMapping({0, 2})}})})));
  EXPECT_TRUE(
      logged("ERROR: Got unexpected mapping channels in createReceiver action. Channel indices are "
             "not contiguous, as requested"));
  EXPECT_TRUE(requestsTo("/save.htm").empty());
  // The last slot becomes pending; after that none is free.
  EXPECT_EQ(
      0,
      act(json::array(
          {action("CreateReceiver", {{"StreamName", "x"}, {"Mapping", receiverMapping({0})}}),
           action("CreateReceiver", {{"StreamName", "y"}, {"Mapping", receiverMapping({0})}})})));
  EXPECT_EQ("x", config(clientKey(32, "_STREAM_NAME")));
  EXPECT_TRUE(logged("ERROR: can't find free receiver slot"));
  // Only the receiver that got slot 32 saves anything.
  EXPECT_EQ(1u, requestsTo("/save.htm").size());
}

TEST_F(keystrandActions, DeleteReceiverClearsTheSlot) {
  create();
  EXPECT_EQ(0, act(json::array({action("DeleteReceiver", {{"Id", 2}})})));
  const auto saves = requestsTo("/save.htm");
  // As with streamers, _ENABLE 0 goes out alone first. The second save carries four keys (name,
  // selector, start channel, channel count), so _FRAME_SIZE keeps its value 16.
  ASSERT_EQ(2u, saves.size());
  EXPECT_EQ((devsim::HeaderLines{{clientKey(3, "_ENABLE"), "0"}}), parameters(saves[0]));
  EXPECT_EQ(4u, parameters(saves[1]).size());
  EXPECT_EQ("0", config(clientKey(3, "_ENABLE")));
  EXPECT_EQ("", config(clientKey(3, "_STREAM_NAME")));
  EXPECT_EQ("0", config(clientKey(3, "_PHY_SELECTOR")));
  EXPECT_EQ("0", config(clientKey(3, "_START_STREAM_CH")));
  EXPECT_EQ("0", config(clientKey(3, "_CHANNELS")));
  EXPECT_EQ("16", config(clientKey(3, "_FRAME_SIZE")));
  EXPECT_EQ(json::array({json{
                {"Data", json::object()}, {"Operation", 2}, {"Path", receiverPath(kDeviceId, 2)}}}),
            *changes.next());
}

TEST_F(keystrandActions, SetSampleRateWritesRateSizeAndSetting) {
  struct Case {
    unsigned int rate;
    std::optional<std::string> setting;
    std::string index, size, written;
    std::string extraLine;
  };
  // Each rate gets its own index and interface size: 44100→0/256, 48000→1/256, 88200→2/128,
  // 96000→3/128, 176400→4/64, 192000→5/64. The setting's first field is rewritten, and a second
  // field is kept. Three fields come back as two. An absent setting logs the "Can't find
  // configuration value" warning and is written with second field 0. A first field of 'x' logs a
  // conversion error, yet the write still happens.
  const std::vector<Case> cases = {
      {96000, "7;9", "3", "128", "335544327;9", ""},
      {44100, "469762048;1", "0", "256", "0;1", ""},
      {48000, std::nullopt, "1", "256", "268435456;0", "ZANDREL_CONFIG_PARAM_SETTING"},
      {192000, "1;2;3", "5", "64", "402653184;0", ""},
      {176400, "x;4", "4", "64", "134217728;4",
       "ERROR: failed to convert string: 'x' to a uint number: "},
      {88200, "0;0", "2", "128", "67108864;0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    scenario = healthyScenario();
    if (c.setting) scenario.set("/config.htm", "ZANDREL_CONFIG_PARAM_SETTING", *c.setting);
    create();
    EXPECT_EQ(0, act(json::array({action("SetSampleRate", {{"SampleRate", c.rate}})})));
    EXPECT_EQ(c.index, config("CONFIG_PARAM_AUDIO_SERVER_SAMPLE_FREQ"));
    EXPECT_EQ(c.size, config("CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_SIZE"));
    EXPECT_EQ(c.written, config("ZANDREL_CONFIG_PARAM_SETTING"));
    EXPECT_TRUE(logged(">> Applying new sample rate: " + std::to_string(c.rate)));
    EXPECT_TRUE(logged("Sample rate was successfully applied"));
    if (!c.extraLine.empty()) {
      bool found = false;
      for (const auto& line : logLines())
        found = found || line.find(c.extraLine) != std::string::npos;
      EXPECT_TRUE(found) << c.extraLine;
    }
    // Rate, size and setting all go out in one save.
    EXPECT_EQ(1u, requestsTo("/save.htm").size());
    plugin().unregisterCallback(*token);
    token.reset();
    plugin().destroy(handle);
    handle = nullptr;
  }
}

// Auto-configuration: the refresh passes connect a pending receiver once its
// SAP session appears.
class keystrandAutoConfig : public keystrandActions {
 protected:
  // Slots 0..2 switched on, so the receiver created here goes to slot 3.
  void SetUp() override {
    scenario.set("/config.htm", clientKey(1, "_ENABLE"), "1");
    scenario.set("/config.htm", clientKey(2, "_ENABLE"), "1");
  }

  // Writes S_NUM and S_1..S_n into the scenario and, once a device exists, copies the whole
  // sessions page into the live simulator, so it works before and after create(). A non-empty
  // `count` lets S_NUM disagree with the list.
  void sessions(const std::vector<std::string>& texts, const std::string& count = "") {
    scenario.set("/sessions.htm", "S_NUM", count.empty() ? std::to_string(texts.size()) : count);
    for (std::size_t k = 0; k < texts.size(); ++k)
      scenario.set("/sessions.htm", "S_" + std::to_string(k + 1), texts[k]);
    if (device)
      for (const auto& line : scenario.page("/sessions.htm")->lines)
        device->setValue("/sessions.htm", line.first, line.second);
  }

  void createReceiver(const std::string& name = "Far Away",
                      std::vector<int> outputs = {8, 9, 10, 11}) {
    ASSERT_EQ(
        0, act(json::array({action(
               "CreateReceiver", {{"StreamName", name}, {"Mapping", receiverMapping(outputs)}})})));
  }

  // The receiver of slot 3 in the document, null when it is not listed.
  json slot3() {
    const json current = document();
    for (const auto& r : current["Receivers"])
      if (r["Id"] == 3) return r;
    return nullptr;
  }

  // True once any of the four end-of-attempt lines is logged, whether for success or failure.
  // Tests wait on this before checking results.
  bool attemptEnded() {
    return logged("New receiver stream was successfully activated") ||
           loggedPrefix("ERROR: auto-config") || loggedPrefix("ERROR: Unexpected stream status") ||
           loggedPrefix("ERROR: timeout waiting");
  }
};

// A session text split at '#'. The tests show the third field, 70000, is sent as STREAM_HASH 4464,
// which is 70000 - 65536.
const std::string kSap = "Far%20Away#192.168.1.9#70000#src#2#0";

TEST_F(keystrandAutoConfig, ConnectsThroughSapAndSwitchesOn) {
  // An RTSP session of the same name comes first; the SAP one is used.
  scenario.connectStatus = {3, 3, 5};
  create(true);
  createReceiver();
  // The stream appears once the receiver waits for it, so no pass can
  // connect it before the action's own change list has gone out.
  sessions({"Far%20Away#10.0.0.1#554#x#0#0", "Other#1.1.1.1#1#y#2#0", kSap,
            "Far%20Away#192.168.1.10#5#z#2#0"});
  // The receiver added with State 0, reported before Action returned.
  const auto added = changes.next(std::chrono::milliseconds(0));
  ASSERT_TRUE(added);
  ASSERT_EQ(1u, added->size());
  EXPECT_EQ(receiverPath(kDeviceId, 3), (*added)[0]["Path"]);
  const json pendingReceiver = (*added)[0]["Data"];
  ASSERT_EQ(0, pendingReceiver["Status"]["State"]);

  ASSERT_TRUE(eventually([&] { return attemptEnded(); }));
  EXPECT_TRUE(logged(">> Applying pending auto-configure request for stream: 'Far Away'"));
  EXPECT_TRUE(logged(
      "Sending SAP auto-configuration request  STREAM_ORGINATING: '192.168.1.9' STREAM_HASH: '4464'"
      " STREAM_ORGINATING_SOURCE: 'src'"));
  const auto connects = requestsTo("/connectsap.htm");
  ASSERT_EQ(1u, connects.size());
  const devsim::HeaderLines expected = {{"CONNECT_SAP_PARAM_STREAM_HASH", "4464"},
                                        {"CONNECT_SAP_PARAM_STREAM_ID", "3"},
                                        {"CONNECT_SAP_PARAM_STREAM_ISPHY2", "0"},
                                        {"CONNECT_SAP_PARAM_STREAM_NAME", "Far%20Away"},
                                        {"CONNECT_SAP_PARAM_STREAM_ORGINATING", "192.168.1.9"},
                                        {"CONNECT_SAP_PARAM_STREAM_ORGINATING_SOURCE", "src"}};
  devsim::HeaderLines sent;
  for (const auto& h : connects[0].headers)
    if (h.first.rfind("CONNECT_SAP_PARAM_", 0) == 0) sent.push_back(h);
  EXPECT_EQ(expected, sent);
  // Only /connectsap.htm is used for a SAP session; /connect.htm stays untouched.
  EXPECT_TRUE(requestsTo("/connect.htm").empty());

  // Two waits, then success and the activation writes.
  std::vector<std::string> statusLines;
  for (const auto& line : logLines())
    if (line.rfind("Configuration status: ", 0) == 0) statusLines.push_back(line);
  EXPECT_EQ((std::vector<std::string>{"Configuration status: 3", "Configuration status: 3",
                                      "Configuration status: 5"}),
            statusLines);
  EXPECT_TRUE(logged("Sucessfully auto-configured stream"));
  // The activation writes go to clientKey(4), slot 3's device keys. The slot is switched on, start
  // channel 8 and _CHANNELS 3 stay as CreateReceiver saved them, and unicast and selector are 0.
  EXPECT_EQ("1", config(clientKey(4, "_ENABLE")));
  EXPECT_EQ("8", config(clientKey(4, "_START_STREAM_CH")));
  EXPECT_EQ("3", config(clientKey(4, "_CHANNELS")));
  EXPECT_EQ("0", config(clientKey(4, "_UNICAST")));
  EXPECT_EQ("0", config(clientKey(4, "_PHY_SELECTOR")));

  // Pending -> active: one change with the whole new receiver.
  json active = pendingReceiver;
  // The update (Operation 1) carries the pending data with only the State changed, from 0 to 3.
  active["Status"]["State"] = 3;
  const auto list = changes.next();
  ASSERT_TRUE(list);
  EXPECT_EQ(
      json::array({json{{"Data", active}, {"Operation", 1}, {"Path", receiverPath(kDeviceId, 3)}}}),
      *list);
  EXPECT_EQ(active, slot3());
  // Worked off once: no further connect request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1u, requestsTo("/connectsap.htm").size());
}

TEST_F(keystrandAutoConfig, OutcomesThatGiveUp) {
  struct Case {
    const char* name;
    std::string session;
    std::vector<int> codes;
    std::string line;
    std::size_t savesBeforeFault = 0;  // 0: every save succeeds
  };
  const std::vector<Case> cases = {
      // The channel save went through, the switch-on did not.
      {"switch-on save fails",
       kSap,
       {5},
       "ERROR: auto-configuring stream failed: Response returned with status code: 404",
       2},
      {"device reports failure", kSap, {6}, "ERROR: auto-configuration failed with error: 2097152"},
      {"unexpected code", kSap, {0}, "ERROR: Unexpected stream status code:0"},
      {"second port failure",
       "Far%20Away#192.168.1.9#1#src#2#1",
       {6},
       "ERROR: auto-configuration failed with error: 2097152"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario = healthyScenario();
    // SetUp is called by hand because the scenario was just replaced, and its slots must be set
    // before create().
    SetUp();
    scenario.connectStatus = c.codes;
    // The error word reported with status 6; the "failed with error" lines quote it back.
    scenario.connectError = 2097152;
    create(true);
    if (c.savesBeforeFault)
      device->setFault("/save.htm", devsim::Fault::NotFound, c.savesBeforeFault);
    createReceiver();
    // Takes the add from CreateReceiver, so the next list is the removal.
    ASSERT_TRUE(changes.next(std::chrono::milliseconds(0)));
    sessions({c.session});
    ASSERT_TRUE(eventually([&] { return attemptEnded(); }));
    EXPECT_TRUE(logged(c.line));
    EXPECT_FALSE(logged("New receiver stream was successfully activated"));
    EXPECT_EQ("0", config(clientKey(4, "_ENABLE")));
    EXPECT_EQ("8", config(clientKey(4, "_START_STREAM_CH")));
    EXPECT_EQ("3", config(clientKey(4, "_CHANNELS")));
    // The one CreateReceiver save, plus the activation's two saves only in the case that got as
    // far as writing; statuses 6 and 0 write nothing more.
    EXPECT_EQ(1u + (c.savesBeforeFault ? 2u : 0u), requestsTo("/save.htm").size());
    // The entry is gone: the slot, switched off, leaves the document (the
    // device's status may report the failed slot as well).
    const auto list = changes.next();
    ASSERT_TRUE(list);
    // Every outcome here removes slot 3 with Operation 2.
    EXPECT_EQ(
        (json{{"Data", json::object()}, {"Operation", 2}, {"Path", receiverPath(kDeviceId, 3)}}),
        (*list)[0]);
    EXPECT_EQ(nullptr, slot3());
    plugin().unregisterCallback(*token);
    token.reset();
    plugin().destroy(handle);
    handle = nullptr;
  }
}

TEST_F(keystrandAutoConfig, WaitsWhileNoSessionMatches) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string line;
  };
  // The first case offers only an RTSP session and a different name ("Far%20Away%202"). The second
  // has texts with five fields, a non-numeric third field and seven fields; only the first one's
  // log line is checked. A count of 2000000000 is capped at 1024, and a 404 on the sessions page
  // leaves the receiver waiting. None of these leads to a connect.
  const std::vector<Case> cases = {
      {"only RTSP and another name",
       [this] {
         sessions({"Far%20Away#10.0.0.1#554#x#0#0", "Far%20Away%202#1.1.1.1#1#y#2#0"});
       },
       ""},
      {"bad session texts",
       [this] {
         sessions({"Far%20Away#a#1#b#2", "Far%20Away#a#x#b#2#0", "Far%20Away#a#1#b#2#0#9"});
       },
       "ERROR: Unexpected session data (too few segments): 'Far Away#a#1#b#2'"},
      {"session count beyond reason", [this] { sessions({}, "2000000000"); },
       "WARNING: device reports 2000000000 sessions; reading the first 1024"},
      {"sessions page missing",
       [this] { device->setFault("/sessions.htm", devsim::Fault::NotFound); },
       "ERROR: Failed to fetch sessions from device: Response returned with status code: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario = healthyScenario();
    SetUp();
    create(true);
    // prepare runs after create(), so sessions() also writes into the live simulator and the fault
    // lands on an existing device.
    c.prepare();
    createReceiver();
    // Several passes read the sessions and leave the receiver pending.
    ASSERT_TRUE(eventually([&] { return requestsTo("/sessions.htm").size() >= 3; }));
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << c.line;
    }
    EXPECT_TRUE(requestsTo("/connectsap.htm").empty());
    EXPECT_FALSE(loggedPrefix(">> Applying pending auto-configure request"));
    // slot3() is not null here: the pending receiver stays listed with State 0.
    EXPECT_EQ(0, slot3()["Status"]["State"]);
    plugin().unregisterCallback(*token);
    token.reset();
    plugin().destroy(handle);
    handle = nullptr;
  }
}

TEST_F(keystrandAutoConfig, GivesUpAfterTenSeconds) {
  // The session is present before create(), so the attempt is never held up waiting for sessions.
  sessions({kSap});
  // Every read in this test logs status 3, which the read count below relies on.
  scenario.connectStatus = {3};
  create(true);
  const auto start = std::chrono::steady_clock::now();
  createReceiver();
  ASSERT_TRUE(eventually([&] { return attemptEnded(); }, std::chrono::seconds(60)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(logged("ERROR: timeout waiting for auto-configured stream status"));
  // The status is read after the connect request and again after each pause
  // of a second until the 10 s are up: at most 11 reads, each at least a
  // second after the one before as the device saw them. (How many fit
  // depends on how fast each read is, so only the most is counted.)
  int reads = 0;
  for (const auto& line : logLines()) reads += line == "Configuration status: 3";
  EXPECT_GE(reads, 2);
  EXPECT_LE(reads, 11);
  const auto requests = device->requests();
  auto at = std::find_if(requests.begin(), requests.end(),
                         [](const auto& r) { return r.page == "/connectsap.htm"; });
  ASSERT_NE(at, requests.end());
  std::vector<std::chrono::steady_clock::time_point> statusReads;
  // Status reads are taken to be the /statistic.htm requests that follow the connect request, in
  // order, up to the number of logged reads.
  for (; at != requests.end() && statusReads.size() < static_cast<std::size_t>(reads); ++at)
    if (at->page == "/statistic.htm") statusReads.push_back(at->received);
  ASSERT_EQ(statusReads.size(), static_cast<std::size_t>(reads));
  for (std::size_t i = 1; i < statusReads.size(); ++i)
    EXPECT_GE(statusReads[i] - statusReads[i - 1], std::chrono::seconds(1)) << i;
  // After the timeout the slot stays switched off, and the pause below checks that no second
  // connect is sent.
  EXPECT_EQ("0", config(clientKey(4, "_ENABLE")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1u, requestsTo("/connectsap.htm").size());
}

// A status list that ends before the receiver's slot ends the attempt.
TEST_F(keystrandAutoConfig, StatusListWithoutTheSlot) {
  create(true);
  createReceiver();
  ASSERT_TRUE(changes.next(std::chrono::milliseconds(0)));
  // This answer lists states for three streams only, so slot 3, which would be the fourth item, is
  // absent. The error line quotes the whole list, and no configuration status is logged.
  device->setRawAnswer(
      "/statistic.htm",
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\nConnection: close\r\n"
      "STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY1: 5#5#5\r\n"
      "STATISTIC_PARAM_AUDIO_CLIENT_STREAM_ERROR_STATUS_PHY1: 0#0#0#0\r\n\r\n");
  sessions({kSap});
  ASSERT_TRUE(eventually([&] { return attemptEnded(); }));
  EXPECT_TRUE(logged("ERROR: Unexpected stream status:5#5#5"));
  EXPECT_FALSE(loggedPrefix("Configuration status: "));
  EXPECT_EQ("0", config(clientKey(4, "_ENABLE")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1u, requestsTo("/connectsap.htm").size());
}

// An output channel beyond the signed range is written back by the
// activation as the same unsigned number that CreateReceiver saved.
TEST_F(keystrandAutoConfig, ActivationKeepsTheSavedStartChannel) {
  sessions({kSap});
  create(true);
  // An entry without Id and with OutputId 4294967295 is accepted. The log, the save and the
  // activation all keep that unsigned number, and a single output gives _CHANNELS 0.
  const json mapping = json::array(
      {json{{"Outputs", json::array({json{{"IOGroupId", 0}, {"OutputId", 4294967295u}}})}}});
  ASSERT_EQ(0, act(json::array({action("CreateReceiver",
                                       {{"StreamName", "Far Away"}, {"Mapping", mapping}})})));
  EXPECT_TRUE(logged("  startChannel: 4294967295 - channelCount: 1"));
  ASSERT_TRUE(eventually([&] { return attemptEnded(); }));
  EXPECT_TRUE(logged("New receiver stream was successfully activated"));
  EXPECT_EQ("1", config(clientKey(4, "_ENABLE")));
  EXPECT_EQ("4294967295", config(clientKey(4, "_START_STREAM_CH")));
  EXPECT_EQ("0", config(clientKey(4, "_CHANNELS")));
}

TEST_F(keystrandAutoConfig, FailedConnectRequestIsLogged) {
  sessions({kSap});
  create(true);
  // With /connectsap.htm answering 404, the attempt ends at the connect request and the slot stays
  // off.
  device->setFault("/connectsap.htm", devsim::Fault::NotFound);
  createReceiver();
  ASSERT_TRUE(eventually([&] { return attemptEnded(); }));
  EXPECT_TRUE(
      logged("ERROR: auto-configuring stream failed: Response returned with status code: 404"));
  EXPECT_EQ("0", config(clientKey(4, "_ENABLE")));
}

// An engine callback that throws something that is not a std::exception
// stops at the entry that led to it: Action logs it and answers -1.
TEST_F(keystrandActions, AnExceptionOfAnyKindStopsAtTheEntry) {
  create();
  struct Thrower {
    static void callback(void*, const char*) { throw 42; }
  };
  // Registered alongside the collector. It throws an int, which is not a std::exception, when the
  // delete's change list is delivered.
  const unsigned long long thrower = plugin().registerCallback(handle, &Thrower::callback, nullptr);
  int result = 0;
  EXPECT_NO_THROW(result = act(json::array({action("DeleteStreamer", {{"Id", 0}})})));
  EXPECT_EQ(-1, result);
  EXPECT_TRUE(logged("ERROR: RavennaDeviceProxy_Action failed: unknown exception"));
  // The device was changed and the document shows it.
  EXPECT_TRUE(document()["Streamers"].empty());
  // Removed here because TearDown only knows `token`.
  plugin().unregisterCallback(thrower);
}

TEST_F(keystrandActions, AnExceptionOfAnyKindFromARefreshPassLeavesTheThreadRunning) {
  create(true);
  struct Thrower {
    static void callback(void*, const char*) { throw 42; }
  };
  const unsigned long long thrower = plugin().registerCallback(handle, &Thrower::callback, nullptr);
  // Renaming streamer 0 on the device gives the next refresh pass a change to deliver, which makes
  // the thrower throw.
  device->setValue("/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME", "Other");
  ASSERT_TRUE(eventually([&] { return logged("ERROR: refresh pass failed: unknown exception"); }));
  plugin().unregisterCallback(thrower);
  // The thread goes on: a later change still reaches the engine.
  while (changes.pending() > 0) changes.next();
  device->setValue("/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME", "Third");
  // Waits for a new list; if the refresh thread had stopped, no list would arrive and this would
  // fail.
  EXPECT_TRUE(changes.next());
}

}  // namespace
