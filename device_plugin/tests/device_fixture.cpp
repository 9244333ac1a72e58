/*
 * Builds the healthy simulated device that the proxy tests use, and the JSON document a proxy is
 * expected to make of it. healthyScenario supplies the simulator's three pages, and
 * healthyDocument adds proxy-dependent members to a fixed body that includes healthyStreamer and
 * healthyReceiver. collectChange adapts the engine's C-style change callback to a ChangeCollector
 * passed as opaque context. makeProxy sets the shared refresh interval before it constructs a
 * proxy, and unreachableProxy aims one at a closed loopback port.
 */
#include "device_fixture.h"

namespace orv::testing {

using nlohmann::json;

// The PHY1 current address is left as the placeholder ${ADDRESS}; the port-choice test shows that
// a port whose reported address is that placeholder is the one the proxy picks. Names are
// percent-encoded in the page text, as in Studio%20A.
devsim::Scenario healthyScenario() {
  devsim::Scenario scenario = devsim::Scenario::fromText(R"(
[/config.htm]
CONFIG_PARAM_DEVICE_DEVICE_NAME: Studio%20A
CONFIG_PARAM_DEVICE_HARDWARE_VERSION: 2.1
CONFIG_PARAM_NETWORK_MAC_ADDRESS_PHY1: 00:1d:c1:00:00:01
CONFIG_PARAM_NETWORK_MAC_ADDRESS_PHY2: 00:1d:c1:00:00:02
CONFIG_PARAM_NETWORK_DYNAMIC_IP_ADDRESS_PHY1: 1
CONFIG_PARAM_NETWORK_DYNAMIC_IP_ADDRESS_PHY2: 0
CONFIG_PARAM_NETWORK_IP_ADDRESS_PHY2: 127.0.0.2
CONFIG_PARAM_NETWORK_IP_DNS_PHY2: 127.0.0.254
CONFIG_PARAM_NETWORK_SUBNET_MASK_PHY2: 255.255.0.0
CONFIG_PARAM_PTP_CLOCK_DSCP: 184
CONFIG_PARAM_PTP_CLOCK_DOMAIN_PHY1: 3
CONFIG_PARAM_PTP_CLOCK_DOMAIN_PHY2: 4
CONFIG_PARAM_PTP_CLOCK_ACCURACY: 254
CONFIG_PARAM_PTP_CLOCK_ANNOUNCE: 1
CONFIG_PARAM_PTP_CLOCK_CLOCK_CLASS: 248
CONFIG_PARAM_PTP_CLOCK_DELAY_MECHANISM: 0
CONFIG_PARAM_PTP_CLOCK_PRIORITY1: 128
CONFIG_PARAM_PTP_CLOCK_PRIORITY2: 127
CONFIG_PARAM_PTP_CLOCK_SLAVE_ONLY: 1
CONFIG_PARAM_PTP_CLOCK_SYNC: -3
CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_RX_1FS: 4
CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_TX_1FS: 2
CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_RX_2FS: 2
CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_TX_2FS: 1
CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_RX_4FS: 1
CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_TX_4FS: 1
CONFIG_PARAM_AUDIO_SERVER_STREAM_1_ENABLE: 1
CONFIG_PARAM_AUDIO_SERVER_STREAM_1_STREAM_NAME: Main%20Out
CONFIG_PARAM_AUDIO_SERVER_STREAM_1_START_CH: 0
CONFIG_PARAM_AUDIO_SERVER_STREAM_1_NUM_CH: 1
CONFIG_PARAM_AUDIO_SERVER_STREAM_1_PHY_SELECTOR: 0
CONFIG_PARAM_AUDIO_SERVER_STREAM_1_IP_ADDRESS_DST_PHY1: 239.69.1.1
CONFIG_PARAM_AUDIO_SERVER_STREAM_1_RTP_DST_PHY1: 5004
CONFIG_PARAM_AUDIO_SERVER_STREAM_1_FORMAT: 1
CONFIG_PARAM_AUDIO_SERVER_STREAM_1_FRAME_SIZE: 48
CONFIG_PARAM_AUDIO_CLIENT_STREAM_3_ENABLE: 1
CONFIG_PARAM_AUDIO_CLIENT_STREAM_3_STREAM_NAME: Remote%20Mic
CONFIG_PARAM_AUDIO_CLIENT_STREAM_3_START_STREAM_CH: 2
CONFIG_PARAM_AUDIO_CLIENT_STREAM_3_CHANNELS: 1
CONFIG_PARAM_AUDIO_CLIENT_STREAM_3_PHY_SELECTOR: 0
CONFIG_PARAM_AUDIO_CLIENT_STREAM_3_DST_IP_ADDRESS_PHY1: 239.1.2.3
CONFIG_PARAM_AUDIO_CLIENT_STREAM_3_RTP_DST_PORT_PHY1: 5004
CONFIG_PARAM_AUDIO_CLIENT_STREAM_3_FORMAT: 0
CONFIG_PARAM_AUDIO_CLIENT_STREAM_3_FRAME_SIZE: 16

[/statistic.htm]
STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY1: ${ADDRESS}
STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY2: 127.0.0.2
STATISTIC_PARAM_PTP_CLOCK_STATUS: 6
STATISTIC_PARAM_PTP_NO_PTP_DELAY_RESP_RECV: 0
STATISTIC_PARAM_PTP_CLOCK_MASTER_CLOCK_ID: 00-1D-C1-FF-FE-00-00-01
STATISTIC_PARAM_PTP_CLOCK_DRIFT: 12
STATISTIC_PARAM_STATUS: 268435456
STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY1: 0#0#5
STATISTIC_PARAM_AUDIO_CLIENT_STREAM_ERROR_STATUS_PHY1: 0#0#0
STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY2: 0
STATISTIC_PARAM_AUDIO_CLIENT_STREAM_ERROR_STATUS_PHY2: 0
STATISTIC_PARAM_STATUS5_PHY1: 0
STATISTIC_PARAM_STATUS5_PHY2: 0
STATISTIC_PARAM_STATUS6_PHY1: 0
STATISTIC_PARAM_STATUS6_PHY2: 0
STATISTIC_PARAM_STATUS7: 0
STATISTIC_PARAM_STREAM_OUTPUT_WARNING_PHY1: 0
STATISTIC_PARAM_STREAM_OUTPUT_WARNING_PHY2: 0
STATISTIC_PARAM_STREAM_OUTPUT_ERROR_PHY1: 0
STATISTIC_PARAM_STREAM_OUTPUT_ERROR_PHY2: 0

[/sessions.htm]
S_NUM: 0
)");
  // Gives every stream slot from 1 to 32 of both kinds an ENABLE entry, which adds 62 of the 64
  // keys. Only server stream 1 and client stream 3, already written as 1 above, stay enabled.
  for (int n = 1; n <= 32; ++n) {
    for (const char* kind : {"SERVER", "CLIENT"}) {
      const std::string key =
          std::string("CONFIG_PARAM_AUDIO_") + kind + "_STREAM_" + std::to_string(n) + "_ENABLE";
      // Writes only when get reports no value, so the two enabled entries from the page text are
      // not overwritten with 0.
      if (!scenario.get("/config.htm", key)) scenario.set("/config.htm", key, "0");
    }
  }
  return scenario;
}

// Expected streamer for server stream 1, whose slot number 1 appears as Id 0. Its name appears
// percent-decoded, so Main%20Out in the page becomes Main Out.
json healthyStreamer() {
  return json::parse(R"({"Id":0,"Mapping":[{"IOGroupId":0,"InputId":0},{"IOGroupId":0,"InputId":1}],
    "Status":{"State":2},
    "StreamDescription":{"Address":"239.69.1.1","Codec":"L24","FrameSize":48,"NetworkInterfaceId":0,"Port":5004},
    "StreamName":"Main Out"})");
}

// Expected receiver for client stream 3, which appears as Id 2. Both Name and StreamName carry the
// decoded Remote Mic.
json healthyReceiver() {
  return json::parse(R"({"Id":2,
    "Mapping":[{"Id":2,"Outputs":[{"IOGroupId":0,"OutputId":2}]},{"Id":3,"Outputs":[{"IOGroupId":0,"OutputId":3}]}],
    "Name":"Remote Mic","PlayOutDelay":0,
    "Status":{"SDP":"","State":3,
      "StreamDescription":{"Address":"239.1.2.3","Codec":"L16","FrameSize":16,"NetworkInterfaceId":0,"Port":5004}},
    "StreamName":"Remote Mic"})");
}

json healthyDocument(unsigned int id, unsigned short port) {
  json document = json::parse(R"({
    "Actions":{"CreateReceiver":{},"CreateStreamer":{},"DeleteReceiver":{},"DeleteStreamer":{},"SetSampleRate":{}},
    "IOGroups":[{
      "Capabilities":{"Codecs":["L16","L24","L32","AM824"],"InternalRouting":"no",
                      "SampleRates":[44100,48000,88200,96000,176400,192000]},
      "Id":0,
      "Inputs":[{"Id":0,"Name":"NET - 01","Status":{"State":1}},{"Id":1,"Name":"NET - 02","Status":{"State":1}},
                {"Id":2,"Name":"NET - 03","Status":{"State":1}},{"Id":3,"Name":"NET - 04","Status":{"State":1}}],
      "Name":"NET",
      "Outputs":[{"Id":0,"Name":"NET - 01","Status":{"State":1}},{"Id":1,"Name":"NET - 02","Status":{"State":1}}],
      "Status":{"Codecs":["L16","L24","L32","AM824"],"ReceiverMapping":"contiguous","SampleRate":48000,
                "SenderMapping":"contiguous"}}],
    "Identity":{"Company":"Keystrand Technologies","Name":"Studio A","Product":"ZANDREL.16",
                "Serial":"00:1d:c1:00:00:01","Version":"2.1"},
    "Network":{"HostName":"",
      "Interfaces":[{"Address":"127.0.0.1","Config":1,"Gateway":"0.0.0.0","Id":0,"Name":"eth0","Netmask":"255.0.0.0"}],
      "Services":{"PTP":{"DSCP":46,"Domain":3,
        "Master":{"Accuracy":254,"Announce":1,"Class":248,"DelayMechanism":0,"GMID":"00-1D-C1-FF-FE-00-00-01",
                  "Prio1":128,"Prio2":127,"SlaveOnly":true,"Sync":-3},
        "Status":{"GMID":"00-1D-C1-FF-FE-00-00-01","IsMaster":false,"Jitter":12}}}},
    "Status":{"Code":1,"Errors":{},"Message":"OK"}
  })");
  // The default nlohmann::json object keeps its keys sorted, so members added after the parse
  // serialise in the same order as if they had been written in the literal.
  document["Id"] = id;
  document["Receivers"] = json::array({healthyReceiver()});
  document["Streamers"] = json::array({healthyStreamer()});
  document["WebServices"] = json::array(
      {json{{"Name", "Web Control Panel"}, {"URL", "http://127.0.0.1:" + std::to_string(port)}}});
  return document;
}

// The false argument turns parse exceptions off, so a change list that is no JSON is stored as a
// discarded value instead of throwing out of a C callback. context must point to a live
// ChangeCollector.
void collectChange(void* context, const char* json) {
  static_cast<ChangeCollector*>(context)->add(nlohmann::json::parse(json, nullptr, false));
}

}  // namespace orv::testing

#include "test_support.h"

namespace orv::testing {

// The refresh interval is a static setting, so it is set before construction and also applies to
// proxies made later. configList.at throws std::out_of_range for a model position past its end.
std::unique_ptr<Keystrand::RavennaDeviceProxy> makeProxy(const std::string& ip, unsigned short port,
                                                         unsigned int id, std::size_t model,
                                                         std::chrono::milliseconds interval) {
  Keystrand::RavennaDeviceProxy::SSetRefreshInterval(interval);
  return std::make_unique<Keystrand::RavennaDeviceProxy>(Keystrand::configList.at(model), id, ip,
                                                         port);
}

// closedLoopbackPort gives a port that refuses connections, which leaves the proxy with no port
// (phy -1). The proxy uses id 1 and the default hour-long interval.
std::unique_ptr<Keystrand::RavennaDeviceProxy> unreachableProxy(std::size_t model) {
  return makeProxy("127.0.0.1", closedLoopbackPort(), 1, model);
}

}  // namespace orv::testing
