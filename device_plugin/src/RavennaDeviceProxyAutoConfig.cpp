// Receiver auto-configuration: a receiver that CreateReceiver left waiting
// is connected to the SAP session of its stream as soon as the device lists
// one, and switched on when the device reports the connection.
#include "RavennaDeviceProxy.h"
#include "TextTools.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

namespace Keystrand {

namespace {

using Cfg = RavennaDeviceConfiguration;

constexpr auto kConnectTimeLimit = std::chrono::microseconds(10000000);
constexpr auto kStatusPollPause = std::chrono::seconds(1);

// Leading signed 32-bit decimal number (white space and sign allowed, the
// rest ignored).
int sessionNumber(const std::string& field) {
  const char* begin = field.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) throw std::runtime_error("not a number: '" + field + "'");
  if (errno == ERANGE || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max())
    throw std::runtime_error("number out of range: '" + field + "'");
  return static_cast<int>(value);
}

// Leading decimal number of a status element, 0 when it has none.
long long leadingNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const long long value = std::strtoll(begin, &end, 10);
  return end == begin ? 0 : value;
}

std::string withoutTrailingDots(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

RavennaDeviceProxy::Session RavennaDeviceProxy::SParseSession(const std::string& text) {
  const std::vector<std::string> fields = split(text, '#');
  if (fields.size() != 6) throw std::runtime_error("too few segments");
  Session session;
  session.name = Cfg::uriTextDecode(fields[0]);
  session.origin = Cfg::uriTextDecode(fields[1]);
  session.hash =
      static_cast<std::uint16_t>(static_cast<unsigned int>(sessionNumber(fields[2])) & 0xFFFFu);
  session.originSource = fields[3];
  session.kind = sessionNumber(fields[4]);
  session.isPhy2 = sessionNumber(fields[5]);
  return session;
}

void RavennaDeviceProxy::connectSession(unsigned int slot, const Session& session) {
  if (session.kind == 2) {
    logLine("Sending SAP auto-configuration request  STREAM_ORGINATING: '" + session.origin +
            "' STREAM_HASH: '" + std::to_string(session.hash) + "' STREAM_ORGINATING_SOURCE: '" +
            session.originSource + "'");
    Cfg::connectDeviceStreamSap(
        ip, port,
        {{"CONNECT_SAP_PARAM_STREAM_ID", std::to_string(slot)},
         {"CONNECT_SAP_PARAM_STREAM_NAME", session.name},
         {"CONNECT_SAP_PARAM_STREAM_ORGINATING", session.origin},
         {"CONNECT_SAP_PARAM_STREAM_HASH", std::to_string(session.hash)},
         {"CONNECT_SAP_PARAM_STREAM_ORGINATING_SOURCE", session.originSource},
         {"CONNECT_SAP_PARAM_STREAM_ISPHY2", std::to_string(session.isPhy2)}});
  } else if (session.kind == 0) {
    const std::string url = "rtsp://" + withoutTrailingDots(session.origin) + ":" +
                            std::to_string(session.hash) + "/by-name/" +
                            Cfg::uriTextEncode(session.name);
    logLine("Sending RTSP auto-configuration request  STREAM_URL: '" + url + "'");
    Cfg::connectDeviceStream(ip, port,
                             {{addPyhSuffix("CONNECT_PARAM_STREAM_ID"), std::to_string(slot)},
                              {addPyhSuffix("CONNECT_PARAM_STREAM_URL"), url}});
  } else if (session.kind == 1) {
    const std::string url = "sip:" + split(session.name, ' ').front();
    const std::string route = "sip:" + session.origin + ":" + std::to_string(session.hash);
    logLine("Sending SIP auto-configuration request  STREAM_URL: '" + url +
            "' STREAM_SIP_ROUTE: '" + route + "'");
    Cfg::connectDeviceStream(ip, port,
                             {{addPyhSuffix("CONNECT_PARAM_STREAM_ID"), std::to_string(slot)},
                              {addPyhSuffix("CONNECT_PARAM_STREAM_URL"), url},
                              {addPyhSuffix("CONNECT_PARAM_STREAM_SIP_ROUTE"), route}});
  } else {
    throw std::runtime_error("unsupported session kind " + std::to_string(session.kind));
  }
}

void RavennaDeviceProxy::connectPendingReceivers(const ParameterMap& sessions,
                                                 const std::string& sessionsStatus) {
  if (pendingReceivers.empty() || sessionsStatus != "OK") return;

  std::vector<Session> list;
  int count = Cfg::getNumberValue(sessions, "S_NUM", 0);
  if (count > kMaxSessions) {
    logLine("WARNING: device reports " + std::to_string(count) + " sessions; reading the first " +
            std::to_string(kMaxSessions));
    count = kMaxSessions;
  }
  for (int k = 1; k <= count; ++k) {
    const std::string text = Cfg::getStringValue(sessions, "S_" + std::to_string(k), "");
    try {
      list.push_back(SParseSession(text));
    } catch (const std::exception& e) {
      logLine(std::string("ERROR: Unexpected session data (") + e.what() + "): '" + text + "'");
    }
  }

  for (auto entry = pendingReceivers.begin(); entry != pendingReceivers.end();) {
    const unsigned int slot = entry->first;
    const PendingReceiverConfiguration& wanted = entry->second;
    const Session* match = nullptr;
    for (const auto& session : list) {
      if (session.kind == 2 && session.name == wanted.streamName) {
        match = &session;
        break;
      }
    }
    if (!match) {
      ++entry;
      continue;
    }

    logLine(">> Applying pending auto-configure request for stream: '" + wanted.streamName + "'");
    try {
      connectSession(slot, *match);

      const std::string phy = match->isPhy2 != 0 ? "2" : "1";
      const auto started = std::chrono::steady_clock::now();
      bool connected = false;
      for (;;) {
        if (std::chrono::steady_clock::now() - started > kConnectTimeLimit) {
          logLine("ERROR: timeout waiting for auto-configured stream status");
          break;
        }
        ParameterMap statistics;
        Cfg::fetchDeviceStatistics(ip, port, statistics);
        const std::string statusText = Cfg::getStringValue(
            statistics, "STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY" + phy, "");
        const std::string errorText = Cfg::getStringValue(
            statistics, "STATISTIC_PARAM_AUDIO_CLIENT_STREAM_ERROR_STATUS_PHY" + phy, "");
        const std::vector<std::string> codes = split(statusText, '#');
        const std::vector<std::string> errors = split(errorText, '#');
        if (codes.size() <= slot || errors.size() <= slot) {
          logLine("ERROR: Unexpected stream status:" + statusText);
          break;
        }
        const long long code = leadingNumber(codes[slot]);
        const long long error = leadingNumber(errors[slot]);
        logLine("Configuration status: " + std::to_string(code));
        if (code >= 2 && code <= 4) {
          std::this_thread::sleep_for(kStatusPollPause);
          continue;
        }
        if (code == 5) {
          logLine("Sucessfully auto-configured stream");
          connected = true;
        } else if (code == 6) {
          logLine("ERROR: auto-configuration failed with error: " + std::to_string(error));
        } else {
          logLine("ERROR: Unexpected stream status code:" + std::to_string(code));
        }
        break;
      }

      if (connected) {
        const std::string P = "CONFIG_PARAM_AUDIO_CLIENT_STREAM_" + std::to_string(slot + 1);
        // The entry keeps the channels in signed fields; written back as the
        // unsigned values that CreateReceiver saved.
        const auto start = static_cast<unsigned int>(wanted.startChannel);
        const auto last = static_cast<unsigned int>(wanted.channelCount) - 1u;
        saveDeviceConfiguration({{P + "_PHY_SELECTOR", std::to_string(phyIndex < 0 ? 0 : phyIndex)},
                                 {P + "_START_STREAM_CH", std::to_string(start)},
                                 {P + "_CHANNELS", std::to_string(last)},
                                 {P + "_UNICAST", "0"}});
        saveDeviceConfiguration({{P + "_ENABLE", "1"}});
        logLine("New receiver stream was successfully activated");
      }
    } catch (const std::exception& e) {
      logLine(std::string("ERROR: auto-configuring stream failed: ") + e.what());
    }
    // One attempt per request, whatever its outcome.
    entry = pendingReceivers.erase(entry);
  }
}

}  // namespace Keystrand
