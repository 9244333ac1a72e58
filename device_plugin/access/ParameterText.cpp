// The texts of the parameter protocol: value lookups, number conversions,
// codec and rate tables, netmask, percent-coding, reverse name lookup and
// the JSONPath texts of change lists.
#include "RavennaDeviceConfiguration.h"

#include "RavennaDeviceLog.h"
#include "TextTools.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace Keystrand {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint64_t toUnsigned64(const std::string& text) { return std::stoull(text, nullptr, 10); }

}  // namespace

std::string RavennaDeviceConfiguration::getStringValue(const ParameterMap& parameters,
                                                       const std::string& name,
                                                       const std::string& fallback) {
  const auto it = parameters.find(name);
  if (it == parameters.end()) {
    LogLine() << "WARNING: Can't find configuration value for parameter: " << name;
    return fallback;
  }
  return it->second;
}

int RavennaDeviceConfiguration::getNumberValue(const ParameterMap& parameters,
                                               const std::string& name, int fallback) {
  const auto it = parameters.find(name);
  if (it == parameters.end()) {
    LogLine() << "WARNING: Can't find configuration value for parameter: " << name;
    return fallback;
  }
  try {
    return std::stoi(it->second, nullptr, 10);
  } catch (const std::exception& e) {
    LogLine() << "WARNING: Caught '" << e.what() << "' while trying to conver configuration value '"
              << it->second << "' of parameter '" << name << "'";
    return fallback;
  }
}

std::uint64_t RavennaDeviceConfiguration::getUnsigned64BitNumberValue(
    const ParameterMap& parameters, const std::string& name, std::uint64_t fallback) {
  const auto it = parameters.find(name);
  if (it == parameters.end()) {
    LogLine() << "WARNING: Can't find configuration value for parameter: " << name;
    return fallback;
  }
  try {
    return toUnsigned64(it->second);
  } catch (const std::exception& e) {
    LogLine() << "WARNING: Caught '" << e.what()
              << "' while trying to convert configuration value '" << it->second
              << "' of parameter '" << name << "'";
    return fallback;
  }
}

unsigned int RavennaDeviceConfiguration::getUnsigned32BitNumberValue(const ParameterMap& parameters,
                                                                     const std::string& name,
                                                                     unsigned int fallback) {
  return static_cast<unsigned int>(getUnsigned64BitNumberValue(parameters, name, fallback) &
                                   0xFFFFFFFFu);
}

unsigned int RavennaDeviceConfiguration::strToUnsignedIntWithFallback(const std::string& text,
                                                                      unsigned int fallback) {
  try {
    return static_cast<unsigned int>(toUnsigned64(text) & 0xFFFFFFFFu);
  } catch (const std::exception& e) {
    LogLine() << "ERROR: failed to convert string: '" << text << "' to a uint number: " << e.what();
    return fallback;
  }
}

int RavennaDeviceConfiguration::strToIntWithFallback(const std::string& text, int fallback) {
  try {
    return std::stoi(text, nullptr, 10);
  } catch (const std::exception& e) {
    LogLine() << "ERROR: failed to convert string: '" << text << "' to a int number: " << e.what();
    return fallback;
  }
}

namespace {
const char* const kCodecs[] = {"L16", "L24", "L32", "AM824"};
}

std::string RavennaDeviceConfiguration::streamFormatToCodecString(int format) {
  if (format >= 0 && format <= 3) return kCodecs[format];
  LogLine() << "ERROR: unexpected stream format value: '" << format << "'";
  return "L24";
}

int RavennaDeviceConfiguration::codecStringToStreamFormat(const std::string& codec) {
  std::string key = trimmed(codec);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (int format = 0; format <= 3; ++format) {
    if (key == kCodecs[format]) return format;
  }
  LogLine() << "ERROR: unexpected stream codec value: '" << codec << "'";
  return 1;
}

int RavennaDeviceConfiguration::statusSampleRateBitsToSampleRate(int high, int middle, int low) {
  static const int kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
  const auto isBit = [](int value) { return value == 0 || value == 1; };
  if (isBit(high) && isBit(middle) && isBit(low)) {
    const int code = high * 4 + middle * 2 + low;
    if (code < 6) return kRates[code];
  }
  LogLine() << "ERROR: unexpected sample rate bit values: '" << high << "," << middle << "," << low
            << "'";
  return 44100;
}

int RavennaDeviceConfiguration::statusInterfaceSizeBitsToInterfaceSize(int high, int low) {
  if (high == 0 && low == 0) return 64;
  if (high == 0 && low == 1) return 128;
  if (high == 1 && low == 0) return 256;
  LogLine() << "ERROR: unexpected interface size bit values: '" << high << "," << low << "'";
  return 256;
}

int RavennaDeviceConfiguration::madiChannelValueToChannelCount(int value) {
  if (value == 0) return 64;
  if (value == 1) return 56;
  LogLine() << "ERROR: unexpected MADI channel count value: '" << value << "'";
  return 64;
}

std::string RavennaDeviceConfiguration::resolveNetworkSubMaskFromIp(const std::string& ip) {
  try {
    const unsigned int firstByte = asio::ip::make_address_v4(ip).to_bytes()[0];
    if (firstByte <= 127) return "255.0.0.0";
    if (firstByte <= 191) return "255.255.0.0";
    if (firstByte <= 223) return "255.255.255.0";
    return "255.255.255.255";
  } catch (const std::exception& e) {
    LogLine() << "ERROR: failed to get subnet mask for IP: " << ip << " - " << e.what();
    return {};
  }
}

std::string RavennaDeviceConfiguration::resolveHostNameFromIp(const std::string& ip) {
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(tcp::endpoint(asio::ip::make_address_v4(ip), 0));
    if (results.empty()) {
      LogLine() << "ERROR: could not resolve host name for IP: " << ip;
      return {};
    }
    return results.begin()->host_name();
  } catch (const std::exception& e) {
    LogLine() << "ERROR: failed to resolve host name for IP: " << ip << " - " << e.what();
    return {};
  }
}

std::string RavennaDeviceConfiguration::uriTextEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 128 && (std::isalnum(byte) || c == '-' || c == '.' || c == '~')) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

std::string RavennaDeviceConfiguration::uriTextDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
        hexDigit(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else if (c == '+') {
      decoded += ' ';
    } else {
      decoded += c;
    }
  }
  return decoded;
}

std::string devicePath(unsigned int deviceId) {
  return "$.Devices[?(@.Id==" + std::to_string(deviceId) + ")]";
}

std::string streamerPath(unsigned int deviceId, unsigned int streamerId) {
  return devicePath(deviceId) + ".Streamers[?(@.Id==" + std::to_string(streamerId) + ")]";
}

std::string receiverPath(unsigned int deviceId, unsigned int receiverId) {
  return devicePath(deviceId) + ".Receivers[?(@.Id==" + std::to_string(receiverId) + ")]";
}

std::string connectionPath(unsigned int id) {
  return "$.Connections[?(@.Id==" + std::to_string(id) + ")]";
}

std::string IOGroupPath(unsigned int deviceId, unsigned int groupId) {
  return devicePath(deviceId) + ".IOGroups[?(@.Id==" + std::to_string(groupId) + ")]";
}

}  // namespace Keystrand
