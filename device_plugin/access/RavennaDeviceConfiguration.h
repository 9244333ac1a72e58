// The device's web-page parameter protocol: parameters travel as HTTP header
// lines ("NAME: value"), read from "/config.htm", "/statistic.htm" and
// "/sessions.htm", written by GET requests to "/save.htm", "/connect.htm" and
// "/connectsap.htm". Also the lookups and conversions of parameter values and
// the JSONPath texts of change lists. The transport is DeviceTransport.cpp,
// the texts ParameterText.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace Keystrand {

// Parameter name -> value text, ordered by byte comparison of the names.
using ParameterMap = std::map<std::string, std::string>;

// Bounds of one device request, so a device that stalls or floods cannot
// hold the calling thread (and the proxies' locks) for ever.
struct DeviceRequestLimits {
  // Each of connect, send, status line and header block.
  static constexpr std::chrono::milliseconds kStepTimeout{3000};
  // Status line plus header block of an answer. A device reports a few
  // hundred parameters (some 50 KiB); this leaves room and still stops a
  // device that never ends its header block.
  static constexpr std::size_t kMaxAnswerHead = 1024 * 1024;
};

class RavennaDeviceConfiguration {
 public:
  // The header block of a page's answer as the device sent it (status line
  // checked, body not read), for a caller that compares it with an earlier
  // one before parsing it (parseHeaderLines). Throws as the page reads below
  // do; `head` is empty after a failure and never empty after a success.
  static void fetchDevicePageHead(const std::string& ip, unsigned short port,
                                  const std::string& page, std::string& head);

  // Page reads: `out` is emptied first, then filled from the answer's header
  // lines. Page writes: one request carrying `parameters` as header lines.
  // All six throw a std::exception on failure (connection, time limit,
  // size limit, status line, status other than 200, or a name or value
  // sent unchanged that holds CR or LF); `ip` must be an IPv4 or IPv6
  // literal. fetchDeviceConfiguration is required by the plug-in's
  // interface; nothing here calls it yet.
  static void fetchDeviceConfiguration(std::string ip, unsigned short port, ParameterMap& out);
  static void fetchDeviceStatistics(std::string ip, unsigned short port, ParameterMap& out);
  static void fetchDeviceSessions(std::string ip, unsigned short port, ParameterMap& out);
  static void saveDeviceConfiguration(std::string ip, unsigned short port,
                                      const ParameterMap& parameters);
  static void connectDeviceStream(std::string ip, unsigned short port,
                                  const ParameterMap& parameters);
  static void connectDeviceStreamSap(std::string ip, unsigned short port,
                                     const ParameterMap& parameters);

  // Lookups: never fail; a missing or unreadable value is logged and
  // answered with the fallback.
  static std::string getStringValue(const ParameterMap& parameters, const std::string& name,
                                    const std::string& fallback);
  static int getNumberValue(const ParameterMap& parameters, const std::string& name, int fallback);
  static unsigned int getUnsigned32BitNumberValue(const ParameterMap& parameters,
                                                  const std::string& name, unsigned int fallback);
  static std::uint64_t getUnsigned64BitNumberValue(const ParameterMap& parameters,
                                                   const std::string& name, std::uint64_t fallback);
  static unsigned int strToUnsignedIntWithFallback(const std::string& text, unsigned int fallback);
  // Required by the plug-in's interface; nothing here calls it yet.
  static int strToIntWithFallback(const std::string& text, int fallback);

  // 0 "L16", 1 "L24", 2 "L32", 3 "AM824"; anything else logs and gives
  // "L24" / 1.
  static std::string streamFormatToCodecString(int format);
  static int codecStringToStreamFormat(const std::string& codec);

  // Three status bits, most significant first -> Hz (44100 on a bad code).
  static int statusSampleRateBitsToSampleRate(int high, int middle, int low);
  // Required by the plug-in's interface; nothing here calls it yet.
  static int statusInterfaceSizeBitsToInterfaceSize(int high, int low);
  // Required by the plug-in's interface; nothing here calls it yet.
  static int madiChannelValueToChannelCount(int value);

  // Class-based netmask of an IPv4 text; empty text when it does not parse.
  static std::string resolveNetworkSubMaskFromIp(const std::string& ip);
  // Reverse lookup of an IPv4 text; empty text when there is none.
  // Required by the plug-in's interface; nothing here calls it yet.
  static std::string resolveHostNameFromIp(const std::string& ip);

  static std::string uriTextEncode(std::string_view text);
  static std::string uriTextDecode(std::string_view text);
};

// JSONPath texts of change lists; ids in unsigned decimal.
std::string devicePath(unsigned int deviceId);
std::string streamerPath(unsigned int deviceId, unsigned int streamerId);
std::string receiverPath(unsigned int deviceId, unsigned int receiverId);
// Required by the plug-in's interface; nothing here calls it yet.
std::string connectionPath(unsigned int id);
// Required by the plug-in's interface; nothing here calls it yet.
std::string IOGroupPath(unsigned int deviceId, unsigned int groupId);

}  // namespace Keystrand
