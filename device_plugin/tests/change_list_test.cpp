// Change lists computed in-process: element lookup and what a rebuild emits.
#include "device_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <mutex>

using Keystrand::ParameterMap;
using Keystrand::RavennaDeviceProxy;
using nlohmann::json;

namespace {

TEST(keystrandChangeList, IndexOfElementWithId) {
  const json document = json::parse(R"({"Streamers":[
      {"Id":"3"}, 7, {"Name":"no id"}, {"Id":3.0}, {"Id":3}, {"Id":3}, {"Id":-1}, {"Id":4294967296}],
      "Receivers":{"Id":3}})");
  struct Case {
    const char* name;
    json document;
    const char* list;
    std::int64_t id;
    int index;
  };
  const std::vector<Case> cases = {
      {"first integer match", document, "Streamers", 3, 4},
      {"negative id", document, "Streamers", -1, 6},
      {"beyond 32 bits", document, "Streamers", 4294967296, 7},
      {"absent id", document, "Streamers", 9, -1},
      {"no such member", document, "Inputs", 3, -1},
      {"member not an array", document, "Receivers", 3, -1},
      {"document not an object", json::array({json{{"Id", 3}}}), "Streamers", 3, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.index, RavennaDeviceProxy::indexOfElementWithId(c.document, c.list, c.id))
        << c.name;
}

// Rebuilds in-process from maps, with the signal observed directly.
struct Rebuilds {
  std::unique_ptr<RavennaDeviceProxy> proxy = orv::testing::unreachableProxy();
  std::vector<std::string> lists;
  boost::signals2::scoped_connection connection = proxy->deviceDataChanged().connect(
      [this](const std::string& text) { lists.push_back(text); });

  void refresh(const ParameterMap& config, const ParameterMap& statistics,
               const std::string& status = "OK") {
    proxy->refreshData(config, statistics, status);
  }
};

TEST(keystrandChangeList, UnchangedDocumentIsSilent) {
  Rebuilds r;
  const ParameterMap config = {{"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_ENABLE", "1"}};
  r.refresh(config, {});
  ASSERT_EQ(1u, r.lists.size());
  const std::string before = orv::testing::readLog("Keystrand_uninit.log");
  r.refresh(config, {});
  EXPECT_EQ(1u, r.lists.size());
  const std::string added = orv::testing::readLog("Keystrand_uninit.log").substr(before.size());
  EXPECT_EQ(std::string::npos, added.find("Device state changed")) << added;
}

TEST(keystrandChangeList, TransitionsBetweenForms) {
  Rebuilds r;
  const ParameterMap config = {{"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_ENABLE", "1"},
                               {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_2_ENABLE", "1"},
                               {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_5_ENABLE", "1"}};
  // Error form to normal form: receivers added, no streamer entry, one
  // device entry (the status differs; the error form has no I/O groups).
  r.refresh(config, {});
  ASSERT_EQ(1u, r.lists.size());
  const json normal = json::parse(r.proxy->deviceData());
  const json up = json::parse(r.lists.back());
  ASSERT_EQ(3u, up.size()) << up.dump();
  EXPECT_EQ("$.Devices[?(@.Id==1)].Receivers[?(@.Id==1)]", up[0]["Path"]);
  EXPECT_EQ(0, up[0]["Operation"]);
  EXPECT_EQ("$.Devices[?(@.Id==1)].Receivers[?(@.Id==4)]", up[1]["Path"]);
  EXPECT_EQ((json{{"Data", normal}, {"Operation", 1}, {"Path", "$.Devices[?(@.Id==1)]"}}), up[2]);

  // Normal form to error form: receivers removed, no streamer entry.
  r.refresh(config, {}, "Error: gone");
  ASSERT_EQ(2u, r.lists.size());
  const json down = json::parse(r.lists.back());
  const json error =
      json::parse(R"({"Status":{"Code":3,"Errors":{"Network":"Error: gone"},"Message":"ERROR"}})");
  ASSERT_EQ(3u, down.size()) << down.dump();
  EXPECT_EQ(
      json::parse(
          R"({"Data":{},"Operation":2,"Path":"$.Devices[?(@.Id==1)].Receivers[?(@.Id==1)]"})"),
      down[0]);
  EXPECT_EQ(
      json::parse(
          R"({"Data":{},"Operation":2,"Path":"$.Devices[?(@.Id==1)].Receivers[?(@.Id==4)]"})"),
      down[1]);
  EXPECT_EQ((json{{"Data", error}, {"Operation", 1}, {"Path", "$.Devices[?(@.Id==1)]"}}), down[2]);
}

TEST(keystrandChangeList, StatusAndGroupsBothChangedGiveTwoDeviceEntries) {
  Rebuilds r;
  r.refresh({}, {{"STATISTIC_PARAM_PTP_CLOCK_STATUS", "6"}});
  r.refresh({{"CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_RX_1FS", "2"}},
            {{"STATISTIC_PARAM_PTP_CLOCK_STATUS", "1"}});
  ASSERT_EQ(2u, r.lists.size());
  const json list = json::parse(r.lists.back());
  const json entry = {{"Data", json::parse(r.proxy->deviceData())},
                      {"Operation", 1},
                      {"Path", "$.Devices[?(@.Id==1)]"}};
  EXPECT_EQ(json::array({entry, entry}), list);
}

}  // namespace

// The document may grow: a member that holds an "Id" (and even a key named
// like the I/O groups) beside "IOGroups" leaves the stored text and the
// change list exact.
TEST(keystrandChangeList, AnotherMemberHoldingAnIdKeepsTextsAndListsExact) {
  using Keystrand::DocumentText;
  const auto proxy = orv::testing::unreachableProxy();
  const ParameterMap before = {{"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_ENABLE", "1"},
                               {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_2_ENABLE", "1"},
                               {"CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_RX_1FS", "2"}};
  const ParameterMap after = {{"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_ENABLE", "1"},
                              {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_5_ENABLE", "1"},
                              {"CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_RX_1FS", "3"}};
  json oldDocument =
      proxy->createDeviceData(before, {{"STATISTIC_PARAM_PTP_CLOCK_STATUS", "6"}}, "OK");
  json newDocument =
      proxy->createDeviceData(after, {{"STATISTIC_PARAM_PTP_CLOCK_STATUS", "1"}}, "OK");
  for (json* document : {&oldDocument, &newDocument})
    (*document)["Clock"] = json::parse(R"({"IOGroups":[],"Id":7,"Receivers":[{"Id":1}]})");

  const auto text = [](const json& document) {
    json body = document;
    body.erase("IOGroups");
    return DocumentText(body, std::make_shared<const std::string>(document.at("IOGroups").dump()),
                        {});
  };
  EXPECT_EQ(oldDocument.dump(), text(oldDocument).joined());
  EXPECT_EQ(newDocument.dump(), text(newDocument).joined());
  EXPECT_EQ(R"({"Status":{"Code":1}})",
            DocumentText(json::parse(R"({"Status":{"Code":1}})"), nullptr, {}).joined());
  EXPECT_TRUE(text(oldDocument) == text(oldDocument));
  json moved = oldDocument;
  moved["Clock"]["Id"] = 8;
  EXPECT_FALSE(text(oldDocument) == text(moved));

  const json expected = json::array({
      json{{"Data", newDocument.at("Receivers").at(0)},
           {"Operation", 0},
           {"Path", "$.Devices[?(@.Id==1)].Receivers[?(@.Id==4)]"}},
      json::parse(
          R"({"Data":{},"Operation":2,"Path":"$.Devices[?(@.Id==1)].Receivers[?(@.Id==1)]"})"),
      json{{"Data", newDocument}, {"Operation", 1}, {"Path", "$.Devices[?(@.Id==1)]"}},
      json{{"Data", newDocument}, {"Operation", 1}, {"Path", "$.Devices[?(@.Id==1)]"}},
  });
  EXPECT_EQ(expected, Keystrand::changeList(oldDocument, newDocument, 1));
  // The same from the parts, as a rebuild compares them.
  json oldBody = oldDocument;
  json newBody = newDocument;
  oldBody.erase("IOGroups");
  newBody.erase("IOGroups");
  EXPECT_EQ(expected, Keystrand::changeList(oldBody, newBody, true, 1,
                                            [&newDocument] { return newDocument; }));
}
