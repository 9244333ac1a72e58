// The device document's members, built from parameter maps.
#include "device_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

using Keystrand::ParameterMap;
using nlohmann::json;
using orv::testing::makeProxy;
using orv::testing::unreachableProxy;

namespace {

constexpr std::size_t kZandrel16 = 0;   // max. interface size 256
constexpr std::size_t kOstreviRav = 4;  // 64

// A device that the proxy reaches through its second port.
struct Phy2Device {
  devsim::DeviceSimulator device{[] {
    devsim::Scenario s = orv::testing::healthyScenario();
    s.set("/statistic.htm", "STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY1", "127.0.0.9");
    s.set("/statistic.htm", "STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY2", "${ADDRESS}");
    return s;
  }()};
  std::unique_ptr<Keystrand::RavennaDeviceProxy> proxy = makeProxy("127.0.0.1", device.port());
};

TEST(keystrandDeviceDocument, ErrorForms) {
  const auto proxy = unreachableProxy();
  EXPECT_EQ(
      R"({"Status":{"Code":3,"Errors":{"Network":"Error: connect: Connection refused"},"Message":"ERROR"}})",
      proxy->createDeviceData({}, {}, "Error: connect: Connection refused").dump());
  // Anything but exactly "OK" is a failed fetch.
  EXPECT_EQ(json::parse(R"({"Status":{"Code":3,"Errors":{"Network":"ok"},"Message":"ERROR"}})"),
            proxy->createDeviceData({}, {}, "ok"));
  const std::string normal = proxy->createDeviceData({}, {}, "OK").dump();
  EXPECT_EQ(
      0u,
      normal.find("{\"Actions\":{\"CreateReceiver\":{},\"CreateStreamer\":{},\"DeleteReceiver\":{},"
                  "\"DeleteStreamer\":{},\"SetSampleRate\":{}},\"IOGroups\":"));
  EXPECT_NE(
      std::string::npos,
      normal.find(",\"WebServices\":[{\"Name\":\"Web Control Panel\",\"URL\":\"http://127.0.0.1:"));
  EXPECT_EQ('}', normal.back());
}

TEST(keystrandDeviceDocument, IdentityAndNetworkOfAnUndeterminedPort) {
  const auto proxy = unreachableProxy();
  ASSERT_EQ(-1, proxy->phy());
  struct Case {
    const char* name;
    ParameterMap config;
    ParameterMap statistics;
    const char* pointer;
    json expected;
  };
  const std::vector<Case> cases = {
      {"serial without suffix",
       {{"CONFIG_PARAM_NETWORK_MAC_ADDRESS", "aa"},
        {"CONFIG_PARAM_NETWORK_MAC_ADDRESS_PHY1", "bb"}},
       {},
       "/Identity/Serial",
       "aa"},
      {"serial default", {}, {}, "/Identity/Serial", "n/a"},
      {"version default", {}, {}, "/Identity/Version", "0.0"},
      {"name falls back to the product", {}, {}, "/Identity/Name", "ZANDREL.16"},
      {"company", {}, {}, "/Identity/Company", "Keystrand Technologies"},
      {"dynamic when absent",
       {},
       {},
       "/Network/Interfaces/0",
       json::parse(
           R"({"Address":"127.0.0.1","Config":1,"Gateway":"0.0.0.0","Id":0,"Name":"eth0","Netmask":"255.0.0.0"})")},
      {"static",
       {{"CONFIG_PARAM_NETWORK_DYNAMIC_IP_ADDRESS", "0"},
        {"CONFIG_PARAM_NETWORK_IP_ADDRESS", "10.1.1.1"},
        {"CONFIG_PARAM_NETWORK_IP_DNS", "10.1.1.254"}},
       {},
       "/Network/Interfaces/0",
       json::parse(
           R"({"Address":"10.1.1.1","Config":1,"Gateway":"10.1.1.254","Id":0,"Name":"eth0","Netmask":"255.255.255.0"})")},
      {"DSCP 184", {{"CONFIG_PARAM_PTP_CLOCK_DSCP", "184"}}, {}, "/Network/Services/PTP/DSCP", 46},
      {"DSCP 3", {{"CONFIG_PARAM_PTP_CLOCK_DSCP", "3"}}, {}, "/Network/Services/PTP/DSCP", 0},
      {"slave only 2",
       {{"CONFIG_PARAM_PTP_CLOCK_SLAVE_ONLY", "2"}},
       {},
       "/Network/Services/PTP/Master/SlaveOnly",
       false},
      {"slave only 1",
       {{"CONFIG_PARAM_PTP_CLOCK_SLAVE_ONLY", "1"}},
       {},
       "/Network/Services/PTP/Master/SlaveOnly",
       true},
      {"clock 5 is master",
       {},
       {{"STATISTIC_PARAM_PTP_CLOCK_STATUS", "5"}},
       "/Network/Services/PTP/Status/IsMaster",
       true},
      {"clock 4 is not",
       {},
       {{"STATISTIC_PARAM_PTP_CLOCK_STATUS", "4"}},
       "/Network/Services/PTP/Status/IsMaster",
       false},
      {"no GMID in master", {}, {}, "/Network/Services/PTP/Master/GMID", "00-00-00-00-00-00-00"},
      {"no GMID in status", {}, {}, "/Network/Services/PTP/Status/GMID", "00-00-00-00-00-00-00"},
      {"domain without suffix",
       {{"CONFIG_PARAM_PTP_CLOCK_DOMAIN", "9"}},
       {},
       "/Network/Services/PTP/Domain",
       9},
      {"host name", {}, {}, "/Network/HostName", ""},
  };
  for (const auto& c : cases) {
    const json document = proxy->createDeviceData(c.config, c.statistics, "OK");
    EXPECT_EQ(c.expected, document.at(json::json_pointer(c.pointer))) << c.name;
  }
}

TEST(keystrandDeviceDocument, PortTwoReadsItsOwnKeys) {
  Phy2Device d;
  ASSERT_EQ(1, d.proxy->phy());
  const ParameterMap config = {
      {"CONFIG_PARAM_NETWORK_DYNAMIC_IP_ADDRESS_PHY2", "0"},
      {"CONFIG_PARAM_NETWORK_IP_ADDRESS_PHY2", "10.2.2.2"},
      {"CONFIG_PARAM_NETWORK_IP_DNS_PHY2", "10.2.2.1"},
      {"CONFIG_PARAM_NETWORK_SUBNET_MASK_PHY2", "255.255.0.0"},
      {"CONFIG_PARAM_NETWORK_MAC_ADDRESS_PHY2", "mac2"},
      {"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_ENABLE", "1"},
      {"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_IP_ADDRESS_DST", "239.0.0.1"},
      {"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_IP_ADDRESS_DST_PHY2", "239.0.0.2"},
      {"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_RTP_DST_PHY2", "5008"},
      {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_1_ENABLE", "1"},
      {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_1_DST_IP_ADDRESS_PHY2", "239.0.0.3"},
      {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_1_RTP_DST_PORT_PHY2", "5010"},
  };
  const json document = d.proxy->createDeviceData(config, {}, "OK");
  EXPECT_EQ(
      json::parse(
          R"({"Address":"10.2.2.2","Config":1,"Gateway":"10.2.2.1","Id":0,"Name":"eth0","Netmask":"255.255.0.0"})"),
      document["Network"]["Interfaces"][0]);
  EXPECT_EQ("mac2", document["Identity"]["Serial"]);
  EXPECT_EQ("239.0.0.2", document["Streamers"][0]["StreamDescription"]["Address"]);
  EXPECT_EQ(5008, document["Streamers"][0]["StreamDescription"]["Port"]);
  EXPECT_EQ("239.0.0.3", document["Receivers"][0]["Status"]["StreamDescription"]["Address"]);
  EXPECT_EQ(5010, document["Receivers"][0]["Status"]["StreamDescription"]["Port"]);
}

TEST(keystrandDeviceDocument, IOGroupFollowsTheSampleRate) {
  struct Case {
    const char* name;
    std::size_t model;
    const char* statusWord;
    int rate;
    std::size_t inputs;
    std::size_t outputs;
  };
  const ParameterMap config = {
      {"CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_RX_1FS", "128"},
      {"CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_TX_1FS", "127"},
      {"CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_RX_2FS", "32"},
      {"CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_TX_2FS", "31"},
      {"CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_RX_4FS", "16"},
      {"CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_TX_4FS", "4294967295"},
  };
  const std::vector<Case> cases = {
      {"no word", kZandrel16, nullptr, 44100, 128, 127},
      {"48 kHz", kZandrel16, "268435456", 48000, 128, 127},
      {"96 kHz", kZandrel16, "805306368", 96000, 32, 31},
      {"88.2 kHz", kZandrel16, "536870912", 88200, 32, 31},
      {"176.4 kHz", kZandrel16, "1073741824", 176400, 16, 256},
      {"192 kHz", kZandrel16, "1342177280", 192000, 16, 256},
      {"bits 110", kZandrel16, "1610612736", 44100, 128, 127},
      {"capped by the model", kOstreviRav, "0", 44100, 64, 64},
  };
  for (const auto& c : cases) {
    const auto proxy = unreachableProxy(c.model);
    ParameterMap statistics;
    if (c.statusWord) statistics["STATISTIC_PARAM_STATUS"] = c.statusWord;
    const json groups = proxy->createIOGroupsDeviceDataNode(config, statistics);
    ASSERT_EQ(1u, groups.size()) << c.name;
    const json& group = groups[0];
    EXPECT_EQ(c.rate, group["Status"]["SampleRate"]) << c.name;
    EXPECT_EQ(c.inputs, group["Inputs"].size()) << c.name;
    EXPECT_EQ(c.outputs, group["Outputs"].size()) << c.name;
    EXPECT_EQ("NET", group["Name"]);
    EXPECT_EQ(0, group["Id"]);
  }
  const auto proxy = unreachableProxy();
  EXPECT_EQ(0u, proxy->createIOGroupsDeviceDataNode({}, {})[0]["Inputs"].size());
}

TEST(keystrandDeviceDocument, ChannelNamesFollowTheInputCount) {
  const auto proxy = unreachableProxy();
  const std::vector<int> rates = {44100, 48000};
  const std::vector<std::string> codecs = {"L24"};
  const json narrow = proxy->createIOGroupDeviceDataNode("NET", 0, 64, 128, 48000, rates, codecs);
  EXPECT_EQ("NET - 01", narrow["Inputs"][0]["Name"]);
  EXPECT_EQ(0, narrow["Inputs"][0]["Id"]);
  EXPECT_EQ("NET - 05", narrow["Outputs"][4]["Name"]);
  EXPECT_EQ("NET - 100", narrow["Outputs"][99]["Name"]);
  EXPECT_EQ(json::parse(R"({"Id":99,"Name":"NET - 100","Status":{"State":1}})"),
            narrow["Outputs"][99]);

  const json wide = proxy->createIOGroupDeviceDataNode("NET", 0, 128, 128, 48000, rates, codecs);
  EXPECT_EQ("NET - 001", wide["Inputs"][0]["Name"]);
  EXPECT_EQ("NET - 128", wide["Inputs"][127]["Name"]);
  EXPECT_EQ("NET - 001", wide["Outputs"][0]["Name"]);

  const json none = proxy->createIOGroupDeviceDataNode("NET", 0, -3, 0, 48000, rates, codecs);
  EXPECT_TRUE(none["Inputs"].empty());
  EXPECT_TRUE(none["Outputs"].empty());
  EXPECT_EQ(json::parse(R"({"Codecs":["L24"],"InternalRouting":"no","SampleRates":[44100,48000]})"),
            none["Capabilities"]);
}

TEST(keystrandDeviceDocument, StreamerMapping) {
  struct Case {
    const char* name;
    std::size_t model;
    const char* start;
    const char* last;
    std::int64_t first;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"eight channels from 8", kZandrel16, "8", "7", 8, 8},
      {"one channel", kZandrel16, "8", "0", 8, 1},
      {"none", kZandrel16, "8", "-1", 0, 0},
      {"keys missing", kZandrel16, nullptr, nullptr, 0, 1},
      {"device claims too many", kZandrel16, "0", "2147483647", 0, 1024},
      {"more than the model's interface", kOstreviRav, "0", "99", 0, 100},
      {"start near the top", kZandrel16, "2147483647", "5", 2147483647, 6},
  };
  for (const auto& c : cases) {
    const auto proxy = unreachableProxy(c.model);
    ParameterMap config = {{"CONFIG_PARAM_AUDIO_SERVER_STREAM_3_ENABLE", "1"}};
    if (c.start) config["CONFIG_PARAM_AUDIO_SERVER_STREAM_3_START_CH"] = c.start;
    if (c.last) config["CONFIG_PARAM_AUDIO_SERVER_STREAM_3_NUM_CH"] = c.last;
    const json streamers = proxy->createStreamersDeviceDataNode(config, {});
    ASSERT_EQ(1u, streamers.size()) << c.name;
    EXPECT_EQ(2, streamers[0]["Id"]) << c.name;
    const json& mapping = streamers[0]["Mapping"];
    ASSERT_EQ(c.count, mapping.size()) << c.name;
    for (std::size_t k = 0; k < mapping.size(); ++k)
      EXPECT_EQ((json{{"IOGroupId", 0}, {"InputId", c.first + static_cast<std::int64_t>(k)}}),
                mapping[k])
          << c.name;
  }
  EXPECT_NE(std::string::npos,
            orv::testing::readLog("Keystrand_uninit.log")
                .find("WARNING: streamer 3 claims 2147483648 channels; its mapping lists the "
                      "first 1024\n"));
  EXPECT_EQ(std::string::npos,
            orv::testing::readLog("Keystrand_uninit.log").find("claims 100 channels"));
}

TEST(keystrandDeviceDocument, StreamersAndReceiversListSwitchedOnSlots) {
  const auto proxy = unreachableProxy();
  const ParameterMap config = {
      {"CONFIG_PARAM_AUDIO_SERVER_STREAM_1_ENABLE", "1"},
      {"CONFIG_PARAM_AUDIO_SERVER_STREAM_2_ENABLE", "0"},
      {"CONFIG_PARAM_AUDIO_SERVER_STREAM_2_STREAM_NAME", "off"},
      {"CONFIG_PARAM_AUDIO_SERVER_STREAM_2_START_CH", "0"},
      {"CONFIG_PARAM_AUDIO_SERVER_STREAM_6_ENABLE", "1"},
      {"CONFIG_PARAM_AUDIO_SERVER_STREAM_6_FORMAT", "3"},
      {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_1_ENABLE", "1"},
      {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_1_STREAM_NAME", "In"},
      {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_1_START_STREAM_CH", "4"},
      {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_1_CHANNELS", "1"},
      {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_1_FORMAT", "2"},
      {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_32_ENABLE", "7"},
  };
  const json streamers = proxy->createStreamersDeviceDataNode(config, {});
  ASSERT_EQ(2u, streamers.size());
  EXPECT_EQ(0, streamers[0]["Id"]);
  EXPECT_EQ("0", streamers[0]["StreamName"]);
  EXPECT_EQ("L24", streamers[0]["StreamDescription"]["Codec"]);
  EXPECT_EQ(5, streamers[1]["Id"]);
  EXPECT_EQ("AM824", streamers[1]["StreamDescription"]["Codec"]);
  EXPECT_EQ(json::parse(R"({"State":2})"), streamers[1]["Status"]);

  const json receivers = proxy->createReceiversDeviceDataNode(config, {});
  ASSERT_EQ(2u, receivers.size());
  EXPECT_EQ(json::parse(R"({"Id":0,
      "Mapping":[{"Id":4,"Outputs":[{"IOGroupId":0,"OutputId":4}]},{"Id":5,"Outputs":[{"IOGroupId":0,"OutputId":5}]}],
      "Name":"In","PlayOutDelay":0,
      "Status":{"SDP":"","State":3,
        "StreamDescription":{"Address":"0.0.0.0","Codec":"L32","FrameSize":0,"NetworkInterfaceId":0,"Port":0}},
      "StreamName":"In"})"),
            receivers[0]);
  EXPECT_EQ(31, receivers[1]["Id"]);
  EXPECT_EQ("31", receivers[1]["Name"]);
  EXPECT_EQ(receivers[1]["Name"], receivers[1]["StreamName"]);
}

}  // namespace
