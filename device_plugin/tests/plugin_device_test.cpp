// The plug-in as the engine meets it: loaded with dlopen, serving a simulated
// device on loopback, reporting what changes on it.
#include "RavennaDeviceConfiguration.h"
#include "device_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using orv::testing::ChangeCollector;
using orv::testing::devicePath;
using orv::testing::healthyDocument;
using orv::testing::healthyReceiver;
using orv::testing::healthyScenario;
using orv::testing::healthyStreamer;
using orv::testing::initJson;
using orv::testing::plugin;
using orv::testing::readLog;
using orv::testing::receiverPath;
using orv::testing::streamerPath;

namespace {

// Drives the loaded plug-in end to end against a simulated device on loopback. Each fixture test
// shortens the refresh interval, creates one proxy from an init text and registers a
// ChangeCollector, and TearDown removes the callback before destroying the proxy. Tests then
// change simulator values or inject faults and compare both the change list delivered to the
// callback and the document read back afterwards. In every expectation here an entry carries Data,
// Operation and Path, with 0 for an added stream, 1 for an update and 2 for a removal with empty
// Data. Separate tests cover each shipped model scenario, a generic model, callback registration
// and thread shutdown at the default interval.
constexpr unsigned int kDeviceId = 5;

// Builds one expected change-list entry; the expectations below use operation 0 for additions, 1
// for updates and 2 for removals, which always carry an empty object.
json change(json data, int operation, const std::string& path) {
  return json{{"Data", std::move(data)}, {"Operation", operation}, {"Path", path}};
}

// One device behind the plug-in, polled quickly, with a callback registered.
class keystrandPluginDevice : public ::testing::Test {
 protected:
  // Set before any create(), so every fixture test polls every 50 ms; the final 1 overwrites a
  // value already in the environment.
  void SetUp() override { ::setenv("KEYSTRAND_REFRESH_INTERVAL_MS", "50", 1); }

  // Each step runs only if create() got that far, so a test whose create() stopped early still
  // cleans up what exists.
  void TearDown() override {
    if (token) plugin().unregisterCallback(*token);
    if (handle) plugin().destroy(handle);
    ::unsetenv("KEYSTRAND_REFRESH_INTERVAL_MS");
  }

  // accept must return 0 for the init text before create is given the same text; an ASSERT failure
  // here leaves only this helper, which is why TearDown checks handle and token.
  void create() {
    const std::string text = initJson("Keystrand ZANDREL.16", "127.0.0.1", device.port());
    ASSERT_EQ(0, plugin().accept(text.c_str()));
    ASSERT_EQ(0, plugin().create(kDeviceId, text.c_str(), &handle));
    ASSERT_NE(nullptr, handle);
    token = plugin().registerCallback(handle, &orv::testing::collectChange, &changes);
  }

  // Parses the current document on every call, so each comparison sees the state after the latest
  // completed pass.
  json document() { return json::parse(plugin().document(handle)); }

  // Each test gets its own simulator on its own port; that port feeds both initJson and
  // healthyDocument.
  devsim::DeviceSimulator device{healthyScenario()};
  ChangeCollector changes;
  void* handle = nullptr;
  // Empty until a callback is registered, so TearDown unregisters only a real token.
  std::optional<unsigned long long> token;
};

// The entire document on a network failure: code 3, message ERROR and one Network error text;
// tests compare it whole, so no other member may remain.
json networkErrorDocument(const std::string& text) {
  return json{
      {"Status", json{{"Code", 3}, {"Errors", json{{"Network", text}}}, {"Message", "ERROR"}}}};
}

TEST_F(keystrandPluginDevice, CreateReadsTheWholeDocument) {
  create();
  EXPECT_EQ(healthyDocument(kDeviceId, device.port()), document());
  const std::string text = plugin().document(handle);
  // Checks the raw text as well as parsed equality: Actions must be the first key, and WebServices
  // must be a non-empty array of objects.
  EXPECT_EQ(0u, text.find("{\"Actions\":"));
  EXPECT_NE(std::string::npos, text.find("\"WebServices\":[{"));
  const std::string log = readLog("keystrand");
  EXPECT_NE(std::string::npos, log.find("Using device port 'PHY1'\n"));
  EXPECT_NE(std::string::npos, log.find("Initialized device. Initial status is: OK\n"));

  // Passes over an unchanged device tell the engine nothing.
  EXPECT_FALSE(changes.next(std::chrono::milliseconds(400)));
  // After 400 ms, about eight passes at 50 ms, the stored document is still the healthy one.
  EXPECT_EQ(healthyDocument(kDeviceId, device.port()), document());
}

TEST_F(keystrandPluginDevice, EachScenarioChangeGivesItsChangeList) {
  create();
  json expected = healthyDocument(kDeviceId, device.port());

  // One simulator edit: the page and key to set, the URI-encoded value, and how the expected
  // document and change list follow from it.
  struct Step {
    const char* name;
    const char* page;
    const char* key;
    const char* value;
    std::function<json(json&)> apply;  // updates the expected document, returns the expected list
  };
  // Steps run in order and each prediction builds on the previous expected document; for example
  // "receiver back on" restores what "receiver switched off" removed.
  const std::vector<Step> steps = {
      {"streamer renamed", "/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME",
       "Main%20Out%202",
       [](json& doc) {
         doc["Streamers"][0]["StreamName"] = "Main Out 2";
         return json::array({change(doc["Streamers"][0], 1, streamerPath(kDeviceId, 0))});
       }},
      {"streamer switched on without its keys", "/config.htm",
       "CONFIG_PARAM_AUDIO_SERVER_STREAM_6_ENABLE", "1",
       [](json& doc) {
         // Stream keys count from 1 while Ids and paths count from 0: STREAM_6 becomes Id 5 at
         // path 5. Without its other keys the stream gets zero address and port, state 2 and its
         // Id as name.
         json streamer =
             json::parse(R"({"Id":5,"Mapping":[{"IOGroupId":0,"InputId":0}],"Status":{"State":2},
           "StreamDescription":{"Address":"0.0.0.0","Codec":"L24","FrameSize":0,"NetworkInterfaceId":0,"Port":0},
           "StreamName":"5"})");
         doc["Streamers"].push_back(streamer);
         return json::array({change(streamer, 0, streamerPath(kDeviceId, 5))});
       }},
      {"receiver switched off", "/config.htm", "CONFIG_PARAM_AUDIO_CLIENT_STREAM_3_ENABLE", "0",
       [](json& doc) {
         // The healthy document holds one receiver, CLIENT_STREAM_3, at path index 2, so switching
         // it off empties the array.
         doc["Receivers"] = json::array();
         return json::array({change(json::object(), 2, receiverPath(kDeviceId, 2))});
       }},
      {"streamer switched off", "/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_1_ENABLE", "0",
       [](json& doc) {
         // Removes the original streamer at index 0, leaving streamer 5 alone in the array.
         doc["Streamers"].erase(0);
         return json::array({change(json::object(), 2, streamerPath(kDeviceId, 0))});
       }},
      {"88.2 kHz and an Audio-TX error", "/statistic.htm", "STATISTIC_PARAM_STATUS", "536870913",
       [](json& doc) {
         // One statistics value changes both status and sample rate; at 88200 the group drops
         // inputs 2 and 3 and output 1.
         doc["Status"] =
             json::parse(R"({"Code":3,"Errors":{"STATISTIC_PARAM_STATUS_AUDIO-TX":"Audio-TX Error"},
           "Message":"ERROR"})");
         json& group = doc["IOGroups"][0];
         group["Status"]["SampleRate"] = 88200;
         // Index 3 is erased before 2 so the second erase still hits the intended element.
         group["Inputs"].erase(3);
         group["Inputs"].erase(2);
         group["Outputs"].erase(1);
         // The list holds the same device update twice, each with the final document.
         return json::array(
             {change(doc, 1, devicePath(kDeviceId)), change(doc, 1, devicePath(kDeviceId))});
       }},
      {"receiver back on", "/config.htm", "CONFIG_PARAM_AUDIO_CLIENT_STREAM_3_ENABLE", "1",
       [](json& doc) {
         doc["Receivers"] = json::array({healthyReceiver()});
         return json::array({change(healthyReceiver(), 0, receiverPath(kDeviceId, 2))});
       }},
  };
  // changes.next() without an argument waits with the collector's default timeout; the ASSERT
  // stops at the first silent step so later steps aren't compared against a stale prediction.
  for (const auto& step : steps) {
    device.setValue(step.page, step.key, step.value);
    const json expectedList = step.apply(expected);
    const auto list = changes.next();
    ASSERT_TRUE(list) << step.name;
    EXPECT_EQ(expectedList, *list) << step.name << "\n" << list->dump();
    EXPECT_EQ(expected, document()) << step.name;
  }

  // A change outside the compared members is stored but not reported.
  device.setValue("/config.htm", "CONFIG_PARAM_PTP_CLOCK_DOMAIN_PHY1", "7");
  // The PTP domain is stored in the document but, as the log line checked below shows, does not
  // count as a relevant change.
  expected["Network"]["Services"]["PTP"]["Domain"] = 7;
  // Polls for up to 400 × 50 ms = 20 s until the pass has stored the new domain.
  for (int tries = 0; tries < 400 && document() != expected; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(expected, document());
  // Once stored, no list may arrive within 300 ms.
  EXPECT_FALSE(changes.next(std::chrono::milliseconds(300)));
  EXPECT_NE(std::string::npos, readLog("keystrand").find("No relevant stream changes detected\n"));
}

TEST_F(keystrandPluginDevice, RefusedDeviceTurnsIntoTheErrorFormAndBack) {
  create();
  device.setFault(devsim::Fault::Refuse);
  // Refusal yields one list of two entries: the receiver removed, then the device updated to the
  // error form.
  const auto down = changes.next();
  ASSERT_TRUE(down);
  ASSERT_EQ(2u, down->size()) << down->dump();
  EXPECT_EQ(change(json::object(), 2, receiverPath(kDeviceId, 2)), (*down)[0]);
  // The error text is taken from the list rather than predicted, and the rest of the entry is
  // checked against it.
  const json errorDocument = (*down)[1]["Data"];
  std::string status = errorDocument["Status"]["Errors"]["Network"];
  EXPECT_EQ(change(networkErrorDocument(status), 1, devicePath(kDeviceId)), (*down)[1]);
  // A pass that was already connected when the device stopped listening
  // fails reading instead ("Connection reset by peer"); the next one cannot
  // connect at all.
  for (int passes = 0; passes < 5 && status.find("Error: connect") != 0; ++passes) {
    // Each further pass reports only a device update with the new text; at most five such passes
    // are allowed before the text must start with "Error: connect".
    const auto next = changes.next();
    ASSERT_TRUE(next);
    ASSERT_EQ(1u, next->size()) << next->dump();
    status = (*next)[0]["Data"]["Status"]["Errors"]["Network"];
    EXPECT_EQ(change(networkErrorDocument(status), 1, devicePath(kDeviceId)), (*next)[0]);
  }
  EXPECT_EQ(0u, status.find("Error: connect")) << status;
  // The stored document is exactly the error form with the last reported text.
  EXPECT_EQ(networkErrorDocument(status), document());
  EXPECT_NE(std::string::npos,
            readLog("keystrand").find("ERROR: Failed to fetch configuration from device: connect"));

  // On recovery a single list re-adds the receiver and restores the full document, in that order.
  device.clearFaults();
  const auto up = changes.next();
  ASSERT_TRUE(up);
  const json full = healthyDocument(kDeviceId, device.port());
  EXPECT_EQ(json::array({change(healthyReceiver(), 0, receiverPath(kDeviceId, 2)),
                         change(full, 1, devicePath(kDeviceId))}),
            *up);
  EXPECT_EQ(full, document());
}

TEST_F(keystrandPluginDevice, StalledDeviceTurnsIntoTheErrorForm) {
  create();
  // Only the statistics page stalls, yet the whole document still collapses to the error form,
  // with a message naming a timeout.
  device.setFault("/statistic.htm", devsim::Fault::Stall);
  const auto down = changes.next();
  ASSERT_TRUE(down);
  ASSERT_EQ(2u, down->size()) << down->dump();
  const std::string status = (*down)[1]["Data"]["Status"]["Errors"]["Network"];
  EXPECT_EQ(0u, status.find("Error: ")) << status;
  EXPECT_NE(std::string::npos, status.find("timed out")) << status;
  EXPECT_EQ(networkErrorDocument(status), document());
}

TEST_F(keystrandPluginDevice, DeviceDownAtCreateIsReportedWhenItAnswers) {
  // The device refuses before create, yet create must still succeed and give a handle whose
  // document holds a Network error.
  device.setFault(devsim::Fault::Refuse);
  create();
  const json first = document();
  ASSERT_TRUE(first["Status"]["Errors"].contains("Network")) << first.dump();
  const std::string log = readLog("keystrand");
  EXPECT_NE(std::string::npos, log.find("ERROR: Can't figure out device port suffix\n"));
  EXPECT_NE(std::string::npos, log.find("Initialized device. Initial status is: ERROR\n"));
  EXPECT_NE(std::string::npos, log.find("WARNING: Can't find configuration value for parameter: "
                                        "CONFIG_PARAM_DEVICE_DEVICE_NAME"));

  // The adjustments below give the document read after recovery when the port suffix was never
  // found at create.
  device.clearFaults();
  const auto up = changes.next();
  ASSERT_TRUE(up);
  // The port stays undetermined: per-port keys are read without suffix, and
  // the name is the model's product name.
  json full = healthyDocument(kDeviceId, device.port());
  full["Identity"]["Name"] = "ZANDREL.16";
  full["Identity"]["Serial"] = "n/a";
  full["Network"]["Services"]["PTP"]["Domain"] = 0;
  for (json* description : {&full["Streamers"][0]["StreamDescription"],
                            &full["Receivers"][0]["Status"]["StreamDescription"]}) {
    (*description)["Address"] = "0.0.0.0";
    (*description)["Port"] = 0;
  }
  // The receiver entry's Data is taken from the adjusted document, so it carries the zeroed
  // description too.
  EXPECT_EQ(json::array({change(full["Receivers"][0], 0, receiverPath(kDeviceId, 2)),
                         change(full, 1, devicePath(kDeviceId))}),
            *up);
  EXPECT_EQ(full, document());
}

TEST_F(keystrandPluginDevice, EveryRegisteredCallbackHearsTheChange) {
  create();
  ChangeCollector second;
  // A second registration on the same handle gets its own token and its own collector.
  const auto secondToken = plugin().registerCallback(handle, &orv::testing::collectChange, &second);
  device.setValue("/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME", "Other");
  const auto first = changes.next();
  const auto other = second.next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(other);
  // Both callbacks receive equal lists for the same pass.
  EXPECT_EQ(*first, *other);

  // Unregistered: no more calls through it.
  EXPECT_EQ(0, plugin().unregisterCallback(secondToken));
  device.setValue("/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME", "Third");
  ASSERT_TRUE(changes.next());
  // After unregistering, the first collector still gets a list while the second stays silent for
  // 300 ms.
  EXPECT_FALSE(second.next(std::chrono::milliseconds(300)));
}

TEST_F(keystrandPluginDevice, BytesThatAreNotUtf8AreReplaced) {
  // %FF is a byte that is never valid UTF-8; it must arrive as U+FFFD, encoded EF BF BD.
  device.setValue("/config.htm", "CONFIG_PARAM_DEVICE_DEVICE_NAME", "Studio%FF");
  create();
  EXPECT_EQ("Studio\xEF\xBF\xBD", document()["Identity"]["Name"]);
  // %C3 is a UTF-8 lead byte followed by an ASCII letter instead of a continuation byte, so it is
  // also replaced.
  device.setValue("/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME", "Bad%C3Name");
  const auto list = changes.next();
  ASSERT_TRUE(list);
  EXPECT_EQ("Bad\xEF\xBF\xBDName", (*list)[0]["Data"]["StreamName"]);
  EXPECT_EQ("Bad\xEF\xBF\xBDName", document()["Streamers"][0]["StreamName"]);
}

TEST(keystrandPluginModels, EveryShippedModelScenarioGivesItsDocument) {
  struct Model {
    const char* scenario;
    const char* type;
    const char* product;
    const char* company;
    std::size_t maxChannels;
  };
  const std::vector<Model> models = {
      {"zandrel16.scn", "Keystrand ZANDREL.16", "ZANDREL.16", "Keystrand Technologies", 256},
      {"tovrik_net.scn", "Keystrand TOVRIK.NET", "TOVRIK.NET", "Keystrand Technologies", 8},
      {"pellimor_jx4.scn", "Hollbeck JX4", "AES67 Interface", "Hollbeck", 256},
      {"caddow_io.scn", "Keystrand SELVANE-CADDOW-IO", "SELVANE CADDOW.IO",
       "Keystrand Technologies", 128},
      {"ostrevi_rav.scn", "Keystrand OSTREVI-RAV", "OSTREVI.RAV", "Keystrand Technologies", 64},
      {"yarrowin.scn", "Keystrand YARROWIN", "YARROWIN", "Keystrand Technologies", 128},
      {"vessmar_ravenna.scn", "Keystrand Vessmar Ravenna", "Vessmar Ravenna",
       "Keystrand Technologies", 128},
      {"ildric_nivaro.scn", "ILDRIC NIVARO", "NIVARO", "ILDRIC", 128},
      {"wbx.scn", "Hollbeck-WBX", "WBX AES67 Interface", "Hollbeck", 64},
  };
  // Each model gets a fresh simulator and proxy with device id 40; destroy runs before the checks
  // so a failing check doesn't leave the proxy running.
  for (const auto& m : models) {
    const devsim::Scenario scenario = devsim::Scenario::shipped(m.scenario);
    devsim::DeviceSimulator device{scenario};
    const std::string text = initJson(m.type, "127.0.0.1", device.port());
    void* handle = nullptr;
    ASSERT_EQ(0, plugin().accept(text.c_str())) << m.scenario;
    ASSERT_EQ(0, plugin().create(40, text.c_str(), &handle)) << m.scenario;
    const json document = json::parse(plugin().document(handle));
    plugin().destroy(handle);

    ASSERT_TRUE(document.contains("Identity")) << m.scenario << ": " << document.dump();
    EXPECT_EQ(m.product, document["Identity"]["Product"]) << m.scenario;
    EXPECT_EQ(m.company, document["Identity"]["Company"]) << m.scenario;
    // The expected name is the scenario's raw value passed through the same decoder the product
    // uses; a missing key gives "".
    const std::string name = Keystrand::RavennaDeviceConfiguration::uriTextDecode(
        scenario.get("/config.htm", "CONFIG_PARAM_DEVICE_DEVICE_NAME").value_or(""));
    EXPECT_EQ(name, document["Identity"]["Name"]) << m.scenario;
    // Inputs are the device's RX channel count capped by the model's maximum; a missing key counts
    // as 0 channels.
    const std::size_t rx = std::stoul(
        scenario.get("/config.htm", "CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_RX_1FS")
            .value_or("0"));
    EXPECT_EQ(std::min(rx, m.maxChannels), document["IOGroups"][0]["Inputs"].size()) << m.scenario;
    EXPECT_EQ(48000, document["IOGroups"][0]["Status"]["SampleRate"]) << m.scenario;
    // Code 1 when the error object is empty, 3 otherwise.
    EXPECT_EQ(document["Status"]["Errors"].empty() ? 1 : 3, document["Status"]["Code"])
        << m.scenario;
    EXPECT_EQ(0, document["Streamers"][0]["Id"]) << m.scenario;
    EXPECT_EQ(0, document["Receivers"][0]["Id"]) << m.scenario;
  }
}

// A device that announces only "Keystrand GENERIC" is served as the first
// model that carries it (8 channels); its streams still list every channel
// the device gives them.
TEST(keystrandPluginModels, GenericDeviceStreamsListAllTheirChannels) {
  devsim::Scenario scenario = healthyScenario();
  // The streams carry 15 channels and the interface 16, both above the generic model's limit of 8.
  scenario.set("/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_1_NUM_CH", "15");
  scenario.set("/config.htm", "CONFIG_PARAM_AUDIO_CLIENT_STREAM_3_CHANNELS", "15");
  scenario.set("/config.htm", "CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_RX_1FS", "16");
  devsim::DeviceSimulator device{scenario};
  const std::string text = initJson("Keystrand GENERIC", "127.0.0.1", device.port());
  void* handle = nullptr;
  ASSERT_EQ(0, plugin().accept(text.c_str()));
  ASSERT_EQ(0, plugin().create(41, text.c_str(), &handle));
  const json document = json::parse(plugin().document(handle));
  plugin().destroy(handle);

  ASSERT_TRUE(document.contains("Identity")) << document.dump();
  EXPECT_EQ("TOVRIK.NET", document["Identity"]["Product"]);
  // The IO group is capped at the model's 8 inputs, while the mappings below keep 16 entries each.
  EXPECT_EQ(8u, document["IOGroups"][0]["Inputs"].size());
  const json& streamer = document["Streamers"][0]["Mapping"];
  ASSERT_EQ(16u, streamer.size());
  EXPECT_EQ(15, streamer[15]["InputId"]);
  const json& receiver = document["Receivers"][0]["Mapping"];
  ASSERT_EQ(16u, receiver.size());
  EXPECT_EQ(17, receiver[15]["Id"]);
}

// A callback that holds its call until the test lets it go.
struct HeldCallback {
  // Guards every flag and the text; the one condition variable signals both the callback and the
  // test.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  bool done = false;
  std::string text;

  // Runs on the plug-in's calling thread: marks entry, blocks until released, then copies the text
  // and signals done.
  static void callback(void* context, const char* json) {
    auto* self = static_cast<HeldCallback*>(context);
    std::unique_lock<std::mutex> lock(self->mutex);
    self->entered = true;
    self->changed.notify_all();
    // The wait drops the mutex, so waitEntered and release can take it while the call is held.
    self->changed.wait(lock, [self] { return self->released; });
    self->text = json;
    self->done = true;
    self->changed.notify_all();
  }
  // Returns false if no call began within 20 s.
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [this] { return entered; });
  }
  // Lets the call go on and waits for it to end.
  std::string release() {
    std::unique_lock<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
    // Waits with no timeout for the held call to finish copying its text.
    changed.wait(lock, [this] { return done; });
    return text;
  }
};

TEST_F(keystrandPluginDevice, UnregisterWhileItsCallIsRunning) {
  create();
  HeldCallback held;
  const auto heldToken = plugin().registerCallback(handle, &HeldCallback::callback, &held);
  device.setValue("/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME", "Held");
  // From here the plug-in's call is blocked inside the held callback.
  ASSERT_TRUE(held.waitEntered());
  // The registry does not wait for the call, and the call keeps its
  // function and context.
  EXPECT_EQ(0, plugin().unregisterCallback(heldToken));
  // The held call still completes after unregistering, and its text equals the list the fixture's
  // collector received for the same change.
  const std::string text = held.release();
  const auto list = changes.next();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, json::parse(text));
}

TEST(keystrandPluginDeviceLifecycle, DeleteJoinsTheWaitingRefreshThread) {
  // The product period: the thread is in its 5 s wait when Delete comes.
  ::unsetenv("KEYSTRAND_REFRESH_INTERVAL_MS");
  devsim::DeviceSimulator device{healthyScenario()};
  const std::string text = initJson("Keystrand ZANDREL.16", "127.0.0.1", device.port());
  void* handle = nullptr;
  ASSERT_EQ(0, plugin().accept(text.c_str()));
  ASSERT_EQ(0, plugin().create(9, text.c_str(), &handle));
  ChangeCollector changes;
  const auto token = plugin().registerCallback(handle, &orv::testing::collectChange, &changes);
  // Destroy returns 0, and the log below must show no timeout waiting for the refresh thread, so
  // the thread was joined from its wait.
  EXPECT_EQ(0, plugin().destroy(handle));
  // Unregistering after the proxy is gone still returns 0.
  EXPECT_EQ(0, plugin().unregisterCallback(token));
  const std::string log = readLog("keystrand");
  EXPECT_NE(std::string::npos, log.find("Deleting device proxy with ID: 9...\n"));
  EXPECT_EQ(std::string::npos,
            log.find("ERROR: timeout while waiting for refresh thread to shut down."));
  // No list was queued between registration and destroy.
  EXPECT_EQ(0u, changes.pending());
}

}  // namespace
