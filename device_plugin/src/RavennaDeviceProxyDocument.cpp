// The device document: root, identity, network, web services, status,
// I/O groups, streamers and receivers.
#include "DeviceDocument.h"
#include "RavennaDeviceProxy.h"
#include "TextTools.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace Keystrand {

using nlohmann::json;
using Cfg = RavennaDeviceConfiguration;

namespace {

constexpr int kStreamSlots = 32;

json integer(std::int64_t value) { return json(value); }

// "%.02d" / "%.03d" of the slot and channel numbers.
std::string padded(long long value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*lld", digits, value);
  return text;
}

std::string serverKey(int i, const char* suffix) {
  return "CONFIG_PARAM_AUDIO_SERVER_STREAM_" + std::to_string(i + 1) + suffix;
}

std::string clientKey(int i, const char* suffix) {
  return "CONFIG_PARAM_AUDIO_CLIENT_STREAM_" + std::to_string(i + 1) + suffix;
}

// Leading blanks, an optional sign, the digits up to the first other
// character; no digits or a number out of range read as 0.
std::uint64_t leadingMagnitude(const std::string& text, bool& negative, bool& ok) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                              text[at] == '\r' || text[at] == '\f' || text[at] == '\v'))
    ++at;
  negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::uint64_t value = 0;
  bool digits = false;
  ok = true;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    digits = true;
    const unsigned digit = static_cast<unsigned>(text[at] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) ok = false;
    value = value * 10 + digit;
  }
  if (!digits) ok = false;
  return value;
}

int leadingInt(const std::string& text) {
  bool negative = false;
  bool ok = false;
  const std::uint64_t magnitude = leadingMagnitude(text, negative, ok);
  if (!ok) return 0;
  if (negative)
    return magnitude <= 2147483648ull ? static_cast<int>(-static_cast<std::int64_t>(magnitude)) : 0;
  return magnitude <= 2147483647ull ? static_cast<int>(magnitude) : 0;
}

std::uint64_t leadingUnsigned64(const std::string& text) {
  bool negative = false;
  bool ok = false;
  const std::uint64_t magnitude = leadingMagnitude(text, negative, ok);
  if (!ok) return 0;
  return negative ? (0 - magnitude) : magnitude;
}

bool bitOfSlot(std::uint32_t word, int i) { return ((word >> (31 - i)) & 1u) != 0; }

// Whether port p (1 or 2) looks at a stream with this PHY selector.
bool portConsiders(int selector, int p) {
  return selector == 2 || (selector == 0 && p == 1) || (selector == 1 && p == 2);
}

const std::map<int, const char*>& ptpClockErrors() {
  static const std::map<int, const char*> sPtpClockErrors = {
      {0, "Initializing"}, {1, "Faulty"}, {2, "Disabled"}, {3, "Listening"}};
  return sPtpClockErrors;
}

const std::map<int, const char*>& audioStreamConnectionErrors() {
  static const std::map<int, const char*> sAudioStreamConnectionErrors = {
      {13, "SAP: SDP - Entry not found"},
      {14, "SIP: Client error"},
      {15, "SIP: Server error"},
      {16, "SIP: Global failure"},
      {17, "SIP: Format not acceptable"},
      {18, "SAP: Unicast not supported"},
      {19, "SDP: Wrong sample frequency"},
      {20, "SDP: Wrong channel Number"},
      {21, "Connection timeout"},
      {22, "SDP Read Error"},
      {23, "SDP: Error in RTPMAP"},
      {24, "SDP: Error in MEDIA"},
      {25, "SDP: Wrong IP connection field"},
      {26, "SDP: Wrong IP owner field"},
      {27, "SDP: Incompatible format"},
      {28, "Service unavailable"},
      {29, "Transfer error"},
      {30, "Setup unavailable"},
      {31, "Describe unavailable"},
      {61, "SDP: PTIME too small"},
      {62, "SDP: Wrong PTP-Master-Clock"},
      {63, "SDP: Wrong PTP-Clock Domain"},
  };
  return sAudioStreamConnectionErrors;
}

json errorDocument(const std::string& kind, const std::string& text) {
  return json{
      {"Status", json{{"Code", integer(3)}, {"Errors", json{{kind, text}}}, {"Message", "ERROR"}}}};
}

}  // namespace

std::string phySuffixed(std::string key, int phyIndex) {
  if (phyIndex == -1) return key;
  return key + "_PHY" + std::to_string(phyIndex + 1);
}

json DeviceDocumentBuilder::document(const ParameterMap& config, const ParameterMap& statistics,
                                     const std::string& status) const {
  DocumentParts built = parts(config, statistics, status, nullptr);
  if (built.groups) built.body["IOGroups"] = std::move(*built.groups);
  return std::move(built.body);
}

DocumentParts DeviceDocumentBuilder::parts(const ParameterMap& config,
                                           const ParameterMap& statistics,
                                           const std::string& status,
                                           const IOGroupInputs* reuse) const {
  DocumentParts built;
  if (status != "OK") {
    built.body = errorDocument("Network", status);
    return built;
  }
  if (facts.redundant) {
    built.body =
        errorDocument("Redundant Device", "Another instance of this device already is present");
    return built;
  }

  json& document = built.body;
  document = json::object();
  json actions = json::object();
  for (const char* action :
       {"CreateReceiver", "CreateStreamer", "DeleteReceiver", "DeleteStreamer", "SetSampleRate"})
    actions[action] = json::object();
  document["Actions"] = std::move(actions);
  document["Id"] = facts.id;
  document["Status"] = statusNode(config, statistics);
  document["Identity"] = identityNode(config);
  document["Network"] = networkNode(config, statistics);
  document["WebServices"] = webServicesNode();
  built.groupsFrom = ioGroupInputs(config, statistics);
  if (!reuse || !(*reuse == *built.groupsFrom)) built.groups = ioGroupsNode(*built.groupsFrom);
  document["Streamers"] = streamersNode(config);
  document["Receivers"] = receiversNode(config);
  return built;
}

json DeviceDocumentBuilder::identityNode(const ParameterMap& config) const {
  return json{
      {"Company", facts.model.getCompanyName()},
      {"Name", facts.name},
      {"Product", facts.model.getProductName()},
      {"Serial", Cfg::getStringValue(config, suffixed("CONFIG_PARAM_NETWORK_MAC_ADDRESS"), "n/a")},
      {"Version", Cfg::getStringValue(config, "CONFIG_PARAM_DEVICE_HARDWARE_VERSION", "0.0")},
  };
}

json DeviceDocumentBuilder::networkNode(const ParameterMap& config,
                                        const ParameterMap& statistics) const {
  json interface = json{{"Config", integer(1)}, {"Id", integer(0)}, {"Name", "eth0"}};
  if (Cfg::getNumberValue(config, suffixed("CONFIG_PARAM_NETWORK_DYNAMIC_IP_ADDRESS"), 1) != 0) {
    interface["Address"] = facts.ip;
    interface["Gateway"] = "0.0.0.0";
    interface["Netmask"] = Cfg::resolveNetworkSubMaskFromIp(facts.ip);
  } else {
    interface["Address"] =
        Cfg::getStringValue(config, suffixed("CONFIG_PARAM_NETWORK_IP_ADDRESS"), "0.0.0.0");
    interface["Gateway"] =
        Cfg::getStringValue(config, suffixed("CONFIG_PARAM_NETWORK_IP_DNS"), "0.0.0.0");
    interface["Netmask"] =
        Cfg::getStringValue(config, suffixed("CONFIG_PARAM_NETWORK_SUBNET_MASK"), "255.255.255.0");
  }

  const std::string gmid = Cfg::getStringValue(
      statistics, "STATISTIC_PARAM_PTP_CLOCK_MASTER_CLOCK_ID", "00-00-00-00-00-00-00");
  const auto configNumber = [&config](const char* key) {
    return integer(Cfg::getNumberValue(config, key, 0));
  };

  json master = json{
      {"Accuracy", configNumber("CONFIG_PARAM_PTP_CLOCK_ACCURACY")},
      {"Announce", configNumber("CONFIG_PARAM_PTP_CLOCK_ANNOUNCE")},
      {"Class", configNumber("CONFIG_PARAM_PTP_CLOCK_CLOCK_CLASS")},
      {"DelayMechanism", configNumber("CONFIG_PARAM_PTP_CLOCK_DELAY_MECHANISM")},
      {"GMID", gmid},
      {"Prio1", configNumber("CONFIG_PARAM_PTP_CLOCK_PRIORITY1")},
      {"Prio2", configNumber("CONFIG_PARAM_PTP_CLOCK_PRIORITY2")},
      {"SlaveOnly", Cfg::getNumberValue(config, "CONFIG_PARAM_PTP_CLOCK_SLAVE_ONLY", 0) == 1},
      {"Sync", configNumber("CONFIG_PARAM_PTP_CLOCK_SYNC")},
  };
  json ptpStatus = json{
      {"GMID", gmid},
      {"IsMaster", Cfg::getNumberValue(statistics, "STATISTIC_PARAM_PTP_CLOCK_STATUS", 0) == 5},
      {"Jitter", integer(Cfg::getNumberValue(statistics, "STATISTIC_PARAM_PTP_CLOCK_DRIFT", 0))},
  };
  // The device stores the type-of-service byte; the engine wants the DSCP.
  const int tos = Cfg::getNumberValue(config, "CONFIG_PARAM_PTP_CLOCK_DSCP", 0);
  json ptp = json{
      {"DSCP", integer(tos >> 2)},
      {"Domain",
       integer(Cfg::getNumberValue(config, suffixed("CONFIG_PARAM_PTP_CLOCK_DOMAIN"), 0))},
      {"Master", std::move(master)},
      {"Status", std::move(ptpStatus)},
  };
  return json{
      {"HostName", ""},
      {"Interfaces", json::array({std::move(interface)})},
      {"Services", json{{"PTP", std::move(ptp)}}},
  };
}

json DeviceDocumentBuilder::webServicesNode() const {
  return json::array({json{{"Name", "Web Control Panel"},
                           {"URL", "http://" + facts.ip + ":" + std::to_string(facts.port)}}});
}

bool DeviceDocumentBuilder::serverStreamIsEnabled(const ParameterMap& config, int i) {
  return Cfg::getNumberValue(config, serverKey(i, "_ENABLE"), 0) != 0;
}

bool DeviceDocumentBuilder::clientStreamIsEnabled(const ParameterMap& config, int i) {
  return Cfg::getNumberValue(config, clientKey(i, "_ENABLE"), 0) != 0;
}

json DeviceDocumentBuilder::statusNode(const ParameterMap& config,
                                       const ParameterMap& statistics) const {
  std::map<std::string, std::string> errors;

  const int clockState = Cfg::getNumberValue(statistics, "STATISTIC_PARAM_PTP_CLOCK_STATUS", 0);
  const auto clockError = ptpClockErrors().find(clockState);
  if (clockError != ptpClockErrors().end())
    errors["PTP_CLOCK_STATUS"] = std::string("PTP Clock is ") + clockError->second;

  if (Cfg::getNumberValue(statistics, "STATISTIC_PARAM_PTP_NO_PTP_DELAY_RESP_RECV", 0) == 1)
    errors["PTP_DELAY_STATUS"] = "No PTP Delay or PDelay response received";

  const std::uint32_t word =
      Cfg::getUnsigned32BitNumberValue(statistics, "STATISTIC_PARAM_STATUS", 0);
  if (word & 0x1u) errors["STATISTIC_PARAM_STATUS_AUDIO-TX"] = "Audio-TX Error";
  if (word & 0x2u) errors["STATISTIC_PARAM_STATUS_AUDIO-RX"] = "Audio-RX Error";
  if ((word & 0xCu) == 0x4u)
    errors["STATISTIC_PARAM_STATUS_PHY1"] = "PHY1 link speed is 100 MBit/s (should be 1 GBit/s) ";
  if ((word & 0x30u) == 0x10u)
    errors["STATISTIC_PARAM_STATUS_PHY2"] = "PHY2 link speed is 100 MBit/s (should be 1 GBit/s) ";

  for (int p = 1; p <= 2; ++p) {
    const std::string port = std::to_string(p);
    const auto states =
        split(Cfg::getStringValue(statistics,
                                  "STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY" + port, ""),
              '#');
    const auto values =
        split(Cfg::getStringValue(
                  statistics, "STATISTIC_PARAM_AUDIO_CLIENT_STREAM_ERROR_STATUS_PHY" + port, ""),
              '#');
    for (int i = 0; i < kStreamSlots; ++i) {
      const std::size_t at = static_cast<std::size_t>(i);
      const int state = at < states.size() ? leadingInt(states[at]) : 0;
      if (state != 6) continue;
      const std::uint64_t value = at < values.size() ? leadingUnsigned64(values[at]) : 0;
      std::string text = "[Unknown Error]";
      for (const auto& [bit, message] : audioStreamConnectionErrors()) {
        if ((value >> bit) & 1u) {
          text = message;
          break;
        }
      }
      const std::string n = std::to_string(i + 1);
      errors["AUDIO_CLIENT_STREAM_" + n + "_STATUS_PHY" + port] =
          "Input Stream " + n + " Error: " + text + " (Port " + port + ")";
    }
  }

  for (int p = 1; p <= 2; ++p) {
    const std::string port = std::to_string(p);
    const std::uint32_t status5 =
        Cfg::getUnsigned32BitNumberValue(statistics, "STATISTIC_PARAM_STATUS5_PHY" + port, 0);
    const std::uint32_t status6 =
        Cfg::getUnsigned32BitNumberValue(statistics, "STATISTIC_PARAM_STATUS6_PHY" + port, 0);
    for (int i = 0; i < kStreamSlots; ++i) {
      if (!clientStreamIsEnabled(config, i)) continue;
      if (!portConsiders(Cfg::getNumberValue(config, clientKey(i, "_PHY_SELECTOR"), 0), p))
        continue;
      const std::string nn = padded(i + 1, 2);
      if (bitOfSlot(status5, i)) {
        errors["STATISTIC_PARAM_STATUS5_PHY" + port + "STREAM" + nn] =
            "Input Stream " + nn + ": Timestamp-Error" + " (Port " + port + ")";
      } else if (bitOfSlot(status6, i)) {
        errors["STATISTIC_PARAM_STATUS6_PHY" + port + "STREAM" + nn] =
            "Input Stream " + nn + ": Not connected" + " (Port " + port + ")";
      }
    }
  }

  const std::uint32_t status7 =
      Cfg::getUnsigned32BitNumberValue(statistics, "STATISTIC_PARAM_STATUS7", 0);
  for (int i = 0; i < kStreamSlots; ++i) {
    if (!clientStreamIsEnabled(config, i)) continue;
    if (bitOfSlot(status7, i)) {
      const std::string nn = padded(i + 1, 2);
      errors["STATISTIC_PARAM_STATUS7_STREAM" + nn] =
          "Input Stream " + nn + ": RTP timestamp out of bounds (can not be played on time)";
    }
  }

  for (int p = 1; p <= 2; ++p) {
    const std::string port = std::to_string(p);
    const std::uint32_t warning = Cfg::getUnsigned32BitNumberValue(
        statistics, "STATISTIC_PARAM_STREAM_OUTPUT_WARNING_PHY" + port, 0);
    const std::uint32_t error = Cfg::getUnsigned32BitNumberValue(
        statistics, "STATISTIC_PARAM_STREAM_OUTPUT_ERROR_PHY" + port, 0);
    for (int i = 0; i < kStreamSlots; ++i) {
      if (!serverStreamIsEnabled(config, i)) continue;
      if (!portConsiders(Cfg::getNumberValue(config, serverKey(i, "_PHY_SELECTOR"), 0), p))
        continue;
      const std::string nn = padded(i + 1, 2);
      if (bitOfSlot(warning, i)) {
        errors["STATISTIC_PARAM_STREAM_OUTPUT_WARNING_PHY" + port + "_STREAM" + nn] =
            "Output Stream " + nn + ": Stream is redundant, but sends only on one port";
      } else if (bitOfSlot(error, i)) {
        errors["STATISTIC_PARAM_STREAM_OUTPUT_ERROR_PHY" + port + "_STREAM" + nn] =
            "Output Stream " + nn + ": Can't send stream. Port is not connected.";
      }
    }
  }

  json errorNode = json::object();
  for (const auto& [key, text] : errors) errorNode[key] = text;
  const bool healthy = errors.empty();
  return json{{"Code", integer(healthy ? 1 : 3)},
              {"Errors", std::move(errorNode)},
              {"Message", healthy ? "OK" : "ERROR"}};
}

IOGroupInputs DeviceDocumentBuilder::ioGroupInputs(const ParameterMap& config,
                                                   const ParameterMap& statistics) const {
  const std::uint32_t word =
      Cfg::getUnsigned32BitNumberValue(statistics, "STATISTIC_PARAM_STATUS", 0);
  const int rate = Cfg::statusSampleRateBitsToSampleRate(static_cast<int>((word >> 30) & 1u),
                                                         static_cast<int>((word >> 29) & 1u),
                                                         static_cast<int>((word >> 28) & 1u));
  const int multiplier = (rate == 176400 || rate == 192000) ? 4
                         : (rate == 88200 || rate == 96000) ? 2
                                                            : 1;
  const std::string fs = std::to_string(multiplier) + "FS";
  const std::uint32_t rx = Cfg::getUnsigned32BitNumberValue(
      config, "CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_RX_" + fs, 0);
  const std::uint32_t tx = Cfg::getUnsigned32BitNumberValue(
      config, "CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_MAX_CH_TX_" + fs, 0);

  // The model's ceiling bounds the group's channel lists, whatever the device claims.
  const std::uint32_t ceiling =
      std::min<std::uint32_t>(facts.model.getMaxInterfaceSize(), INT32_MAX);
  return {rate, static_cast<int>(std::min(rx, ceiling)), static_cast<int>(std::min(tx, ceiling))};
}

json DeviceDocumentBuilder::ioGroupsNode(const IOGroupInputs& inputs) const {
  return json::array(
      {ioGroupNode("NET", 0, inputs.inputs, inputs.outputs, inputs.sampleRate,
                   {44100, 48000, 88200, 96000, 176400, 192000}, {"L16", "L24", "L32", "AM824"})});
}

json DeviceDocumentBuilder::ioGroupNode(const std::string& name, int id, int inputs, int outputs,
                                        int sampleRate, const std::vector<int>& sampleRates,
                                        const std::vector<std::string>& codecs) const {
  const int digits = inputs >= 100 ? 3 : 2;
  const auto channels = [&](int count) {
    json list = json::array();
    for (int k = 0; k < count; ++k)
      list.push_back(json{{"Id", integer(k)},
                          {"Name", name + " - " + padded(static_cast<long long>(k) + 1, digits)},
                          {"Status", json{{"State", integer(1)}}}});
    return list;
  };
  json rates = json::array();
  for (int r : sampleRates) rates.push_back(integer(r));
  json codecList = json::array();
  for (const auto& c : codecs) codecList.push_back(c);

  return json{
      {"Capabilities",
       json{{"Codecs", codecList}, {"InternalRouting", "no"}, {"SampleRates", rates}}},
      {"Id", integer(id)},
      {"Inputs", channels(inputs)},
      {"Name", name},
      {"Outputs", channels(outputs)},
      {"Status", json{{"Codecs", codecList},
                      {"ReceiverMapping", "contiguous"},
                      {"SampleRate", integer(sampleRate)},
                      {"SenderMapping", "contiguous"}}},
  };
}

namespace {

// Channels start .. start + last; a negative last gives none. The count is
// bounded where no device reaches (the largest model has 256 channels), so
// a device value cannot make the list huge; the arithmetic runs in 64 bits.
constexpr std::int64_t kMaxMappingEntries = 1024;

template <typename MakeEntry>
json channelMapping(const char* kind, int slot, int start, int last, MakeEntry makeEntry) {
  json mapping = json::array();
  if (last < 0) return mapping;
  std::int64_t count = static_cast<std::int64_t>(last) + 1;
  if (count > kMaxMappingEntries) {
    logLine(std::string("WARNING: ") + kind + " " + std::to_string(slot + 1) + " claims " +
            std::to_string(count) + " channels; its mapping lists the first " +
            std::to_string(kMaxMappingEntries));
    count = kMaxMappingEntries;
  }
  for (std::int64_t k = start; k < static_cast<std::int64_t>(start) + count; ++k)
    mapping.push_back(makeEntry(k));
  return mapping;
}

}  // namespace

json DeviceDocumentBuilder::streamersNode(const ParameterMap& config) const {
  json streamers = json::array();
  for (int i = 0; i < kStreamSlots; ++i) {
    if (!serverStreamIsEnabled(config, i)) continue;
    const int start = Cfg::getNumberValue(config, serverKey(i, "_START_CH"), 0);
    const int last = Cfg::getNumberValue(config, serverKey(i, "_NUM_CH"), 0);
    json description = json{
        {"Address",
         Cfg::getStringValue(config, suffixed(serverKey(i, "_IP_ADDRESS_DST")), "0.0.0.0")},
        {"Codec",
         Cfg::streamFormatToCodecString(Cfg::getNumberValue(config, serverKey(i, "_FORMAT"), -1))},
        {"FrameSize", integer(Cfg::getNumberValue(config, serverKey(i, "_FRAME_SIZE"), 0))},
        {"NetworkInterfaceId", integer(0)},
        {"Port", integer(Cfg::getNumberValue(config, suffixed(serverKey(i, "_RTP_DST")), 0))},
    };
    streamers.push_back(json{
        {"Id", integer(i)},
        {"Mapping",
         channelMapping("streamer", i, start, last,
                        [](std::int64_t k) {
                          return json{{"IOGroupId", integer(0)}, {"InputId", integer(k)}};
                        })},
        {"Status", json{{"State", integer(2)}}},
        {"StreamDescription", std::move(description)},
        {"StreamName",
         Cfg::getStringValue(config, serverKey(i, "_STREAM_NAME"), std::to_string(i))},
    });
  }
  return streamers;
}

json DeviceDocumentBuilder::receiversNode(const ParameterMap& config) const {
  json receivers = json::array();
  for (int i = 0; i < kStreamSlots; ++i) {
    const bool pending = ((facts.pendingSlots >> i) & 1u) != 0;
    if (!pending && !clientStreamIsEnabled(config, i)) continue;
    const int start = Cfg::getNumberValue(config, clientKey(i, "_START_STREAM_CH"), 0);
    const int last = Cfg::getNumberValue(config, clientKey(i, "_CHANNELS"), 0);
    const std::string name =
        Cfg::getStringValue(config, clientKey(i, "_STREAM_NAME"), std::to_string(i));
    json description = json{
        {"Address",
         Cfg::getStringValue(config, suffixed(clientKey(i, "_DST_IP_ADDRESS")), "0.0.0.0")},
        {"Codec",
         Cfg::streamFormatToCodecString(Cfg::getNumberValue(config, clientKey(i, "_FORMAT"), -1))},
        {"FrameSize", integer(Cfg::getNumberValue(config, clientKey(i, "_FRAME_SIZE"), 0))},
        {"NetworkInterfaceId", integer(0)},
        {"Port", integer(Cfg::getNumberValue(config, suffixed(clientKey(i, "_RTP_DST_PORT")), 0))},
    };
    receivers.push_back(json{
        {"Id", integer(i)},
        {"Mapping", channelMapping("receiver", i, start, last,
                                   [](std::int64_t k) {
                                     return json{{"Id", integer(k)},
                                                 {"Outputs",
                                                  json::array({json{{"IOGroupId", integer(0)},
                                                                    {"OutputId", integer(k)}}})}};
                                   })},
        {"Name", name},
        {"PlayOutDelay", integer(0)},
        {"Status", json{{"SDP", ""},
                        {"State", integer(pending ? 0 : 3)},
                        {"StreamDescription", std::move(description)}}},
        {"StreamName", name},
    });
  }
  return receivers;
}

// The proxy's builders: the pure ones with this proxy's facts.
DeviceFacts RavennaDeviceProxy::facts() const {
  std::uint32_t pendingSlots = 0;
  for (const auto& slot : pendingReceivers)
    if (slot.first < 32) pendingSlots |= 1u << slot.first;
  return DeviceFacts{*deviceConfig, deviceId, ip,        port,
                     deviceName,    phyIndex, redundant, pendingSlots};
}

json RavennaDeviceProxy::createDeviceData(const ParameterMap& config,
                                          const ParameterMap& statistics,
                                          const std::string& status) const {
  return DeviceDocumentBuilder(facts()).document(config, statistics, status);
}

json RavennaDeviceProxy::createIdendityDeviceDataNode(const ParameterMap& config) const {
  return DeviceDocumentBuilder(facts()).identityNode(config);
}

json RavennaDeviceProxy::createNetworkDeviceDataNode(const ParameterMap& config,
                                                     const ParameterMap& statistics) const {
  return DeviceDocumentBuilder(facts()).networkNode(config, statistics);
}

json RavennaDeviceProxy::createWebServicesDeviceDataNode() const {
  return DeviceDocumentBuilder(facts()).webServicesNode();
}

json RavennaDeviceProxy::createStatusDeviceDataNode(const ParameterMap& config,
                                                    const ParameterMap& statistics) const {
  return DeviceDocumentBuilder(facts()).statusNode(config, statistics);
}

json RavennaDeviceProxy::createIOGroupsDeviceDataNode(const ParameterMap& config,
                                                      const ParameterMap& statistics) const {
  const DeviceDocumentBuilder builder(facts());
  return builder.ioGroupsNode(builder.ioGroupInputs(config, statistics));
}

json RavennaDeviceProxy::createIOGroupDeviceDataNode(const std::string& name, int id, int inputs,
                                                     int outputs, int sampleRate,
                                                     const std::vector<int>& sampleRates,
                                                     const std::vector<std::string>& codecs) const {
  return DeviceDocumentBuilder(facts()).ioGroupNode(name, id, inputs, outputs, sampleRate,
                                                    sampleRates, codecs);
}

json RavennaDeviceProxy::createStreamersDeviceDataNode(const ParameterMap& config,
                                                       const ParameterMap&) const {
  return DeviceDocumentBuilder(facts()).streamersNode(config);
}

json RavennaDeviceProxy::createReceiversDeviceDataNode(const ParameterMap& config,
                                                       const ParameterMap&) const {
  return DeviceDocumentBuilder(facts()).receiversNode(config);
}

bool RavennaDeviceProxy::serverStreamIsEnabled(const ParameterMap& config, int i) const {
  return DeviceDocumentBuilder::serverStreamIsEnabled(config, i);
}

bool RavennaDeviceProxy::clientStreamIsEnabled(const ParameterMap& config, int i) const {
  return DeviceDocumentBuilder::clientStreamIsEnabled(config, i);
}

}  // namespace Keystrand
