// The engine's actions: the ActionList dispatch, streamers, receivers and the
// sample rate. Every outcome is a line of the plug-in log; the engine sees the
// effect in the next document and change list.
#include "JsonReaders.h"
#include "RavennaDeviceProxy.h"
#include "TextTools.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

namespace Keystrand {

namespace {

using Cfg = RavennaDeviceConfiguration;
using nlohmann::json;

// Each device has 32 streamer (server) and 32 receiver (client) slots. Slot i, counted from 0,
// uses the parameter prefix numbered i + 1.
constexpr int kStreamSlots = 32;

// The deepest action entry has seven levels (entry, "Data", "Mapping", an
// element, "Outputs", an element, a number); anything much deeper is not an
// action, and writing it back into a log line would recurse once per level.
constexpr std::size_t kMaxEntryDepth = 32;

// n counts from 1, so slot 0 maps to "..._SERVER_STREAM_1".
std::string serverPrefix(unsigned int n) {
  return "CONFIG_PARAM_AUDIO_SERVER_STREAM_" + std::to_string(n);
}
std::string clientPrefix(unsigned int n) {
  return "CONFIG_PARAM_AUDIO_CLIENT_STREAM_" + std::to_string(n);
}

// A JSON integer of 0 or more, cut to 32 bits.
std::optional<unsigned int> unsignedNumber(const json* value) {
  // Floats, strings, null and a missing member are all rejected, so a "SampleRate" of 48000.0
  // names no action.
  if (!value || !value->is_number_integer()) return std::nullopt;
  // Unsigned values keep only their low 32 bits, so 4294967301 becomes 5.
  if (value->is_number_unsigned()) return static_cast<unsigned int>(value->get<std::uint64_t>());
  const std::int64_t v = value->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<unsigned int>(v);
}

// A JSON integer in the signed 64-bit range, as its low 32 bits.
std::optional<std::uint32_t> signedNumber(const json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const std::uint64_t v = value->get<std::uint64_t>();
    // Unlike unsignedNumber, a value above the signed 64-bit maximum is rejected instead of being
    // cut down.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  // Negative values wrap through two's complement. An Id of -1 becomes 4294967295, which
  // deleteStreamer and deleteReceiver then reject as an invalid index.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value->get<std::int64_t>()));
}

// Channels of I/O group 0 from a streamer mapping.
std::vector<unsigned int> inputChannels(const json& mapping) {
  std::vector<unsigned int> channels;
  // Elements that lack either number, or whose group is not 0, are dropped without a log line, so
  // a mapping can yield an empty list.
  for (const auto& element : mapping) {
    const auto group = unsignedNumber(member(element, "IOGroupId"));
    const auto input = unsignedNumber(member(element, "InputId"));
    if (group && input && *group == 0) channels.push_back(*input);
  }
  return channels;
}

// Channels of I/O group 0 from a receiver mapping.
std::vector<unsigned int> outputChannels(const json& mapping) {
  std::vector<unsigned int> channels;
  for (const auto& element : mapping) {
    const json* outputs = member(element, "Outputs");
    if (!outputs || !outputs->is_array()) continue;
    // Each receiver mapping element holds its own "Outputs" array, and all matching outputs are
    // gathered into one flat list.
    for (const auto& output : *outputs) {
      const auto group = unsignedNumber(member(output, "IOGroupId"));
      const auto channel = unsignedNumber(member(output, "OutputId"));
      if (group && channel && *group == 0) channels.push_back(*channel);
    }
  }
  return channels;
}

struct ChannelRange {
  unsigned int first = 0;
  unsigned int last = 0;
  std::size_t count = 0;
};

// Sorted span of the channels, when they fill it without a gap (repeats
// allowed as long as the count matches the span).
std::optional<ChannelRange> contiguousRange(std::vector<unsigned int> channels) {
  // Callers pass only non-empty lists, which keeps front() and back() defined. Example: {5,3,4}
  // sorts to 3..5 with count 3 = 5-3+1 and is accepted; {3,5} has count 2 against a span of 3 and
  // yields nullopt.
  std::sort(channels.begin(), channels.end());
  ChannelRange range{channels.front(), channels.back(), channels.size()};
  // The subtraction happens in 64 bits, so a span of 0..4294967295 cannot wrap to 0.
  if (static_cast<std::uint64_t>(range.count) !=
      static_cast<std::uint64_t>(range.last) - range.first + 1)
    return std::nullopt;
  return range;
}

struct RateSetting {
  unsigned int rate;
  int index;
  int interfaceSize;
  std::uint32_t bits;  // bits 28, 27, 26 of the setting word
};

constexpr std::uint32_t kBit28 = 1u << 28;
constexpr std::uint32_t kBit27 = 1u << 27;
constexpr std::uint32_t kBit26 = 1u << 26;

// The table lists each supported rate with the value written to
// CONFIG_PARAM_AUDIO_SERVER_SAMPLE_FREQ, the audio interface size, which halves each time the rate
// doubles, and the bits it sets in the first setting word.
constexpr RateSetting kRates[] = {
    {44100, 0, 256, 0},      {48000, 1, 256, kBit28},
    {88200, 2, 128, kBit26}, {96000, 3, 128, kBit28 | kBit26},
    {176400, 4, 64, kBit27}, {192000, 5, 64, kBit28 | kBit27},
};

}  // namespace

// Returns -1 only when the text is not JSON. Otherwise it returns 0, even when every entry was
// skipped or unknown.
int RavennaDeviceProxy::handleActions(const char* actionList) {
  json list;
  try {
    list = json::parse(actionList);
  } catch (const std::exception& e) {
    logLine(std::string("Error: failed to parse actionList JSON: ") + e.what());
    return -1;
  }
  // A lone object is wrapped into a one-element array, so it is handled exactly like a list
  // holding it.
  if (!list.is_array()) {
    logLine("Error: passed actionList is not an array. Converting...");
    json single = json::array();
    single.push_back(std::move(list));
    list = std::move(single);
  }

  bool called = false;
  // Entries are handled in order. An entry that names a known action but lacks a required field is
  // skipped silently, without the unknown-action warning.
  for (const auto& entry : list) {
    if (nestsDeeperThan(entry, kMaxEntryDepth)) {
      logLine("Warning: action entry nested deeper than " + std::to_string(kMaxEntryDepth) +
              " levels ignored");
      continue;
    }
    // An entry that is not an object has neither "Data" nor "Path": it names
    // no action and is reported like any unknown one.
    static const json noData;
    const json* dataMember = member(entry, "Data");
    const json& data = dataMember ? *dataMember : noData;
    std::string path;
    if (const json* pathMember = member(entry, "Path"))
      path = pathMember->is_string() ? pathMember->get<std::string>() : compactText(*pathMember);

    // The test is a substring match, so a path like "Device.Actions.CreateStreamer" also selects
    // this branch. The first matching branch wins.
    if (path.find("Actions.CreateStreamer") != std::string::npos) {
      const auto name = stringMember(data, "StreamName");
      const json* mapping = member(data, "Mapping");
      if (!name || !mapping || !mapping->is_array()) continue;
      const std::vector<unsigned int> channels = inputChannels(*mapping);
      if (channels.empty()) continue;

      static const json noDescription = json::object();
      const json* described = member(data, "StreamDescription");
      const json& description = described && described->is_object() ? *described : noDescription;
      const std::string address = stringMember(description, "Address").value_or("0.0.0.0");
      const int rtpPort = static_cast<int>(signedNumber(member(description, "Port")).value_or(0));
      const std::string codec = stringMember(description, "Codec").value_or("L24");
      const int frameSize =
          static_cast<int>(signedNumber(member(description, "FrameSize")).value_or(48));
      // called is set only when an action is actually invoked. Failures inside the action still
      // count, since they are reported only through the log.
      called = true;
      createStreamer(*name, channels, address, rtpPort, codec, frameSize);
    } else if (path.find("Actions.DeleteStreamer") != std::string::npos) {
      const auto id = signedNumber(member(data, "Id"));
      if (!id) continue;
      called = true;
      deleteStreamer(*id);
    } else if (path.find("Actions.CreateReceiver") != std::string::npos) {
      const auto name = stringMember(data, "StreamName");
      const json* mapping = member(data, "Mapping");
      if (!name || !mapping || !mapping->is_array()) continue;
      const std::vector<unsigned int> channels = outputChannels(*mapping);
      if (channels.empty()) continue;
      called = true;
      createReceiver(*name, channels);
    } else if (path.find("Actions.DeleteReceiver") != std::string::npos) {
      const auto id = signedNumber(member(data, "Id"));
      if (!id) continue;
      called = true;
      deleteReceiver(*id);
    } else if (path.find("Actions.SetSampleRate") != std::string::npos) {
      const auto rate = unsignedNumber(member(data, "SampleRate"));
      if (!rate) continue;
      called = true;
      setSampleRate(*rate);
    } else {
      logLine("Warning: Unknown or unexpected action: " + compactText(entry));
    }
  }

  // Each action takes and releases dataMutex itself, so the document is rebuilt once after the
  // loop under a fresh lock. Holding the lock across the actions would deadlock on the
  // non-recursive mutex.
  if (called) {
    std::lock_guard<std::mutex> dataLock(dataMutex);
    // The status of the fetch behind the stored document: after failed
    // passes the document keeps its error form instead of claiming a
    // healthy device without channels until the next pass.
    const std::string status = lastStatus;
    // The rebuild uses the maps of the last refresh pass, not a fresh read from the device.
    refreshData(lastConfig, lastStatistics, status);
  }
  return 0;
}

void RavennaDeviceProxy::createStreamer(const std::string& streamName,
                                        const std::vector<unsigned int>& channels,
                                        const std::string& address, int rtpPort,
                                        const std::string& codec, int frameSize) {
  // The slot search and the writes both run under dataMutex, so a refresh pass cannot replace
  // lastConfig in between.
  std::lock_guard<std::mutex> dataLock(dataMutex);
  logLine(">> Creating new streamer: '" + streamName + "'");

  int slot = -1;
  for (int i = 0; i < kStreamSlots; ++i) {
    // A free slot is the first server stream that lastConfig does not show as enabled.
    if (!serverStreamIsEnabled(lastConfig, i)) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    logLine("ERROR: can't find free streamer slot");
    return;
  }
  // n is the 1-based number used in the parameter keys and as the last byte of the automatic
  // multicast address.
  const unsigned int n = static_cast<unsigned int>(slot) + 1;
  const std::string P = serverPrefix(n);

  try {
    std::string destination = address;
    if (trimmed(address) == "0.0.0.0") {
      // The automatic multicast address needs the device's own IPv4 address.
      in_addr parsed{};
      // Only a dotted IPv4 device address can be used here. Anything else throws into the catch
      // below and nothing is written.
      if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1)
        throw std::runtime_error("device address '" + ip + "' is not a dotted IPv4 address");
      const auto* bytes = reinterpret_cast<const unsigned char*>(&parsed.s_addr);
      destination = "239.69." + std::to_string(bytes[3]) + "." + std::to_string(n);
    }
    // RTCP goes to 5005 unless RTP already uses 5005, in which case RTCP uses 5006. The default
    // RTP port 0 gives RTCP 5005.
    const int rtcpPort = rtpPort == 5005 ? 5006 : 5005;
    logLine(" Dest IP: " + destination + " - RTP port: " + std::to_string(rtpPort) +
            " - RTCP port: " + std::to_string(rtcpPort));

    const auto range = contiguousRange(channels);
    if (!range) {
      logLine(
          "ERROR: Got unexpected mapping channels in createStreamer action. "
          "Channel indices are not contiguous, as requested");
      return;
    }
    logLine("  start channel: " + std::to_string(range->first) +
            " - channel count: " + std::to_string(range->count));

    // Values are written as decimal text. A phyIndex of -1, meaning no interface has been chosen
    // yet, is written as 0. Keys passed through addPyhSuffix get that method's form.
    saveDeviceConfiguration({
        {P + "_STREAM_NAME", streamName},
        {P + "_START_CH", std::to_string(range->first)},
        {P + "_NUM_CH", std::to_string(range->last - range->first)},
        {P + "_PHY_SELECTOR", std::to_string(phyIndex < 0 ? 0 : phyIndex)},
        {addPyhSuffix(P + "_IP_ADDRESS_DST"), destination},
        {addPyhSuffix(P + "_RTP_DST"), std::to_string(rtpPort)},
        {addPyhSuffix(P + "_RTCP_DST"), std::to_string(rtcpPort)},
        {P + "_FRAME_SIZE", std::to_string(frameSize)},
        {P + "_FORMAT", std::to_string(Cfg::codecStringToStreamFormat(codec))},
    });
    // The enable flag is sent in its own request after the stream parameters. If the first save
    // throws, the slot stays disabled.
    saveDeviceConfiguration({{P + "_ENABLE", "1"}});
    logLine("Streamer was successfully created");
  } catch (const std::exception& e) {
    logLine(std::string("ERROR: Error while setting new device state in createStreamer: ") +
            e.what());
  }
}

void RavennaDeviceProxy::deleteStreamer(unsigned int id) {
  std::lock_guard<std::mutex> dataLock(dataMutex);
  logLine(">> Deleting streamer with id: " + std::to_string(id));
  // The id is the 0-based slot, so valid values are 0 to 31.
  if (id >= static_cast<unsigned int>(kStreamSlots)) {
    logLine("ERROR: invalid streamer index");
    return;
  }
  const std::string P = serverPrefix(id + 1);
  try {
    // The stream is disabled first, then its name and channel fields are cleared in a second
    // request. A failure in the second request leaves a disabled slot that still holds its old
    // fields.
    saveDeviceConfiguration({{P + "_ENABLE", "0"}});
    saveDeviceConfiguration(
        {{P + "_STREAM_NAME", ""}, {P + "_START_CH", "0"}, {P + "_NUM_CH", "0"}});
    logLine("Streamer was successfully deleted");
  } catch (const std::exception& e) {
    logLine(std::string("ERROR: Error while setting new device state in deleteStreamer: ") +
            e.what());
  }
}

void RavennaDeviceProxy::createReceiver(const std::string& streamName,
                                        const std::vector<unsigned int>& channels) {
  std::lock_guard<std::mutex> dataLock(dataMutex);
  logLine(">> Creating new receiver: '" + streamName + "'");

  int slot = -1;
  for (int i = 0; i < kStreamSlots; ++i) {
    // Slots waiting for their stream are skipped as well. They are not enabled yet, so lastConfig
    // alone would show them as free.
    if (pendingReceivers.count(static_cast<unsigned int>(i)) == 0 &&
        !clientStreamIsEnabled(lastConfig, i)) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    logLine("ERROR: can't find free receiver slot");
    return;
  }
  const auto range = contiguousRange(channels);
  if (!range) {
    logLine(
        "ERROR: Got unexpected mapping channels in createReceiver action. "
        "Channel indices are not contiguous, as requested");
    return;
  }
  logLine("  startChannel: " + std::to_string(range->first) +
          " - channelCount: " + std::to_string(range->count));

  const std::string P = clientPrefix(static_cast<unsigned int>(slot) + 1);
  try {
    // All eight channel-use words are set to all ones. The receiver is left disabled with
    // automatic configuration on, and a later refresh pass connects it once its stream appears.
    saveDeviceConfiguration({
        {P + "_STREAM_NAME", streamName},
        {P + "_PHY_SELECTOR", std::to_string(phyIndex < 0 ? 0 : phyIndex)},
        {P + "_START_STREAM_CH", std::to_string(range->first)},
        {P + "_CHANNELS", std::to_string(range->last - range->first)},
        {P + "_CH_USE_255_224", "4294967295"},
        {P + "_CH_USE_223_292", "4294967295"},
        {P + "_CH_USE_191_160", "4294967295"},
        {P + "_CH_USE_159_128", "4294967295"},
        {P + "_CH_USE_127_96", "4294967295"},
        {P + "_CH_USE_95_64", "4294967295"},
        {P + "_CH_USE_63_32", "4294967295"},
        {P + "_CH_USE_31_0", "4294967295"},
        {P + "_CH_WRITE", "0"},
        {P + "_UNICAST", "0"},
        {P + "_TRANSFER", "3"},
        {P + "_BACKUP_STREAM", "0"},
        {P + "_AUTOMATIC_CONFIG", "1"},
    });
    // The slot becomes pending only after the save succeeds, so a failed request leaves nothing
    // for a refresh pass to connect.
    pendingReceivers[static_cast<unsigned int>(slot)] = PendingReceiverConfiguration{
        streamName, static_cast<int>(range->first), static_cast<int>(range->count)};
    logLine("Receiver was successfully created");
  } catch (const std::exception& e) {
    logLine(std::string("ERROR: Error while setting new device state in createReceiver: ") +
            e.what());
  }
}

void RavennaDeviceProxy::deleteReceiver(unsigned int id) {
  std::lock_guard<std::mutex> dataLock(dataMutex);
  logLine(">> Deleting receiver with id: " + std::to_string(id));
  if (id >= static_cast<unsigned int>(kStreamSlots)) {
    logLine("ERROR: invalid receiver index");
    return;
  }
  // A receiver deleted while it still waits for its stream must not be
  // connected and switched on by a later refresh pass.
  pendingReceivers.erase(id);
  const std::string P = clientPrefix(id + 1);
  try {
    saveDeviceConfiguration({{P + "_ENABLE", "0"}});
    saveDeviceConfiguration({{P + "_STREAM_NAME", ""},
                             {P + "_PHY_SELECTOR", "0"},
                             {P + "_START_STREAM_CH", "0"},
                             {P + "_CHANNELS", "0"}});
    logLine("Receiver was successfully deleted");
  } catch (const std::exception& e) {
    logLine(std::string("ERROR: Error while setting new device state in deleteReceiver: ") +
            e.what());
  }
}

void RavennaDeviceProxy::setSampleRate(unsigned int sampleRate) {
  std::lock_guard<std::mutex> dataLock(dataMutex);
  logLine(">> Applying new sample rate: " + std::to_string(sampleRate));

  // The setting is expected as two ';'-separated numbers. Any other shape, including a missing
  // parameter, starts both words from 0.
  const std::string setting = Cfg::getStringValue(lastConfig, "ZANDREL_CONFIG_PARAM_SETTING", "");
  const std::vector<std::string> words = split(setting, ';');
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;
  if (words.size() == 2) {
    word0 = Cfg::strToUnsignedIntWithFallback(words[0], 0);
    word1 = Cfg::strToUnsignedIntWithFallback(words[1], 0);
  }

  const RateSetting* chosen = nullptr;
  // Only the six rates in kRates are accepted, matched exactly. Any other rate is refused before
  // anything is sent to the device.
  for (const auto& candidate : kRates)
    if (candidate.rate == sampleRate) chosen = &candidate;
  if (!chosen) {
    logLine("ERROR: unsupported sample rate");
    return;
  }
  // Only bits 28, 27 and 26 change. Example for 96000: a word0 of 0x1C000005 is masked to
  // 0x00000005, then ORed with 0x14000000 to give 0x14000005. word1 is written back unchanged.
  word0 = (word0 & ~(kBit28 | kBit27 | kBit26)) | chosen->bits;

  try {
    // All three parameters are sent in one request.
    saveDeviceConfiguration({
        {"CONFIG_PARAM_AUDIO_SERVER_SAMPLE_FREQ", std::to_string(chosen->index)},
        {"CONFIG_SHARED_AUDIO_CONTROL_AUDIO_INTERFACE_SIZE", std::to_string(chosen->interfaceSize)},
        {"ZANDREL_CONFIG_PARAM_SETTING", std::to_string(word0) + ";" + std::to_string(word1)},
    });
    logLine("Sample rate was successfully applied");
  } catch (const std::exception& e) {
    logLine(std::string("ERROR: Error while setting new device state in setSampleRate: ") +
            e.what());
  }
}

}  // namespace Keystrand
