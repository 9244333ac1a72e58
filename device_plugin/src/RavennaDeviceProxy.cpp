#include "RavennaDeviceProxy.h"

#include "AnswerHead.h"
#include "JsonReaders.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace Keystrand {

std::vector<RavennaDeviceProxy*> RavennaDeviceProxy::s_activeInstances;
std::mutex RavennaDeviceProxy::s_activeInstancesLock;

namespace {

constexpr std::chrono::milliseconds kProductRefreshInterval{5000};
constexpr std::chrono::milliseconds kThreadShutdownLimit{5000};

// 0 means "not set": the environment, then the product value decide.
std::atomic<long long> g_refreshIntervalMs{0};

std::atomic<std::size_t> g_liveProxies{0};

std::string jsonText(const nlohmann::json& value) {
  if (!value.is_string()) throw std::runtime_error("Not a string");
  return value.get<std::string>();
}

// Port numbers: integers, fractions (dropped) and booleans; anything else,
// negative values included, is refused.
std::uint64_t jsonUnsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  } else if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    if (v >= 0.0 && v < 18446744073709551616.0) return static_cast<std::uint64_t>(v);
  } else if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  throw std::runtime_error("Not an unsigned int");
}

std::vector<std::string> jsonTextArray(const nlohmann::json& value) {
  std::vector<std::string> texts;
  if (value.is_array()) {
    for (const auto& item : value) texts.push_back(jsonText(item));
  } else if (value.is_object() && !value.empty()) {
    throw std::runtime_error("Not an array of strings");
  }
  return texts;
}

}  // namespace

std::string compactText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::chrono::milliseconds RavennaDeviceProxy::SRefreshInterval() {
  const long long set = g_refreshIntervalMs.load();
  if (set > 0) return std::chrono::milliseconds(set);
  if (const char* text = std::getenv("KEYSTRAND_REFRESH_INTERVAL_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && ms > 0 && ms <= kProductRefreshInterval.count())
      return std::chrono::milliseconds(ms);
  }
  return kProductRefreshInterval;
}

void RavennaDeviceProxy::SSetRefreshInterval(std::chrono::milliseconds interval) {
  g_refreshIntervalMs.store(interval.count() > 0 ? interval.count() : 0);
}

RavennaDeviceProxy::LiveCount::LiveCount() { ++g_liveProxies; }
RavennaDeviceProxy::LiveCount::~LiveCount() { --g_liveProxies; }

std::size_t RavennaDeviceProxy::SLiveProxies() { return g_liveProxies.load(); }

bool RavennaDeviceProxy::SAcceptDevice(const std::string& initJson, std::string& address,
                                       unsigned short& port) {
  address.clear();
  port = 0;
  try {
    const nlohmann::json root = nlohmann::json::parse(initJson);
    for (const char* name : {"Origin", "Type", "Subtypes", "Ip", "Port"})
      if (!member(root, name)) return false;

    const std::string origin = jsonText(root.at("Origin"));
    const std::string type = jsonText(root.at("Type"));
    const std::vector<std::string> subtypes = jsonTextArray(root.at("Subtypes"));
    (void)origin;
    (void)subtypes;

    g_deviceConfig = getDeviceConfigurationType(type);

    std::string ip = jsonText(root.at("Ip"));
    const std::uint64_t wholePort = jsonUnsigned(root.at("Port"));
    address = std::move(ip);
    port = static_cast<unsigned short>(wholePort & 0xFFFFu);
  } catch (const std::exception& e) {
    logLine(std::string("ERROR: parsing initialization JSON failed: ") + e.what());
    address.clear();
    port = 0;
    return false;
  }
  RavennaDeviceLog::SSet("keystrand");
  return true;
}

void RavennaDeviceProxy::SFetchDeviceHeads(const std::string& ip, unsigned short port,
                                           std::string& configHead, std::string& statisticsHead,
                                           std::string& status) {
  status.clear();
  statisticsHead.clear();
  try {
    RavennaDeviceConfiguration::fetchDevicePageHead(ip, port, "/config.htm", configHead);
    RavennaDeviceConfiguration::fetchDevicePageHead(ip, port, "/statistic.htm", statisticsHead);
    status = "OK";
  } catch (const std::exception& e) {
    logLine(std::string("ERROR: Failed to fetch configuration from device: ") + e.what());
    status = std::string("Error: ") + e.what();
  }
}

void RavennaDeviceProxy::SFetchDeviceConfiguration(const std::string& ip, unsigned short port,
                                                   ParameterMap& config, ParameterMap& statistics,
                                                   std::string& status) {
  std::string configHead;
  std::string statisticsHead;
  SFetchDeviceHeads(ip, port, configHead, statisticsHead, status);
  // A page that was not read leaves its map empty.
  config.clear();
  statistics.clear();
  parseHeaderLines(configHead, config);
  parseHeaderLines(statisticsHead, statistics);
}

void RavennaDeviceProxy::SFetchDeviceSessions(const std::string& ip, unsigned short port,
                                              ParameterMap& sessions, std::string& status) {
  status.clear();
  try {
    RavennaDeviceConfiguration::fetchDeviceSessions(ip, port, sessions);
    status = "OK";
  } catch (const std::exception& e) {
    logLine(std::string("ERROR: Failed to fetch sessions from device: ") + e.what());
    status = std::string("Error: ") + e.what();
  }
}

RavennaDeviceProxy::RavennaDeviceProxy(unsigned int id, std::string ip, unsigned short port)
    : RavennaDeviceProxy(g_deviceConfig, id, std::move(ip), port) {}

RavennaDeviceProxy::RavennaDeviceProxy(std::shared_ptr<RavennaDeviceConfig> config, unsigned int id,
                                       std::string address, unsigned short webPort)
    : deviceConfig(std::move(config)),
      deviceId(id),
      ip(std::move(address)),
      port(webPort),
      refreshInterval(SRefreshInterval()) {
  if (!deviceConfig) throw std::invalid_argument("no device model selected");

  // Every field exists now; the thread waits until refreshEnabled is set.
  refreshThread = SizedThread(kRefreshThreadStack, [this] { refreshDataThreadEntry(); });

  bool listed = false;
  try {
    std::lock_guard<std::mutex> instancesLock(s_activeInstancesLock);
    std::lock_guard<std::mutex> dataLock(dataMutex);

    std::string configHead;
    std::string statisticsHead;
    std::string status;
    SFetchDeviceHeads(ip, port, configHead, statisticsHead, status);
    ParameterMap config;
    ParameterMap statistics;
    parseHeaderLines(configHead, config);
    parseHeaderLines(statisticsHead, statistics);

    s_activeInstances.push_back(this);
    listed = true;

    deviceName = RavennaDeviceConfiguration::getStringValue(
        config, "CONFIG_PARAM_DEVICE_DEVICE_NAME", deviceConfig->getProductName());
    choosePhy(statistics);
    applyRedundancyRule();

    DocumentParts document =
        DeviceDocumentBuilder(facts()).parts(config, statistics, status, nullptr);
    deviceDocument = storedText(document);
    lastConfig = std::move(config);
    lastStatistics = std::move(statistics);
    lastStatus = status;
    if (status == "OK") keepPassHeads(std::move(configHead), std::move(statisticsHead));

    std::string initial = "Unknown";
    const auto statusNode = document.body.find("Status");
    if (statusNode != document.body.end() && statusNode->is_object()) {
      const auto message = statusNode->find("Message");
      if (message != statusNode->end() && message->is_string())
        initial = message->get<std::string>();
    }
    logLine("Initialized device. Initial status is: " + initial);
    refreshEnabled = true;
  } catch (...) {
    // A half-built proxy must not leave its thread running or its pointer listed.
    stopRefreshThread(false);
    if (listed) {
      std::lock_guard<std::mutex> instancesLock(s_activeInstancesLock);
      auto found = std::find(s_activeInstances.begin(), s_activeInstances.end(), this);
      if (found != s_activeInstances.end()) s_activeInstances.erase(found);
    }
    throw;
  }
}

RavennaDeviceProxy::~RavennaDeviceProxy() {
  stopRefreshThread(true);
  std::lock_guard<std::mutex> instancesLock(s_activeInstancesLock);
  auto found = std::find(s_activeInstances.begin(), s_activeInstances.end(), this);
  if (found != s_activeInstances.end()) s_activeInstances.erase(found);
}

void RavennaDeviceProxy::stopRefreshThread(bool logTimeout) {
  if (!refreshThread.joinable()) return;
  refreshEnabled = false;
  running = false;

  const auto deadline = std::chrono::steady_clock::now() + kThreadShutdownLimit;
  // Taking threadMutex once makes sure the thread is either waiting (and gets
  // the notification) or has not yet tested `running` again; a pass in
  // progress holds it, so the wait for it is bounded like the join.
  if (threadMutex.try_lock_until(deadline)) threadMutex.unlock();
  threadCondition.notify_all();

  std::future<void> ended = threadEnded.get_future();
  if (ended.wait_until(deadline) != std::future_status::ready && logTimeout) {
    logLine(
        "ERROR: timeout while waiting for refresh thread to shut down. "
        "Shutting down by force.");
  }
  threadCondition.notify_all();
  refreshThread.join();
}

void RavennaDeviceProxy::refreshDataThreadEntry() {
  {
    std::unique_lock<std::timed_mutex> lock(threadMutex);
    while (running) {
      threadCondition.wait_for(lock, refreshInterval);
      if (!refreshEnabled) continue;
      try {
        refreshPass();
      } catch (const std::exception& e) {
        // Whatever went wrong, the next pass tries again.
        logLine(std::string("ERROR: refresh pass failed: ") + e.what());
      } catch (...) {
        // An engine callback may throw anything; on this thread it would end the process.
        logLine("ERROR: refresh pass failed: unknown exception");
      }
    }
  }
  threadEnded.set_value();
}

void RavennaDeviceProxy::keepPassHeads(std::string configHead, std::string statisticsHead) {
  // The transport reads into room that doubles as it goes; a kept head
  // holds only its bytes, or every proxy carries that room for good.
  configHead.shrink_to_fit();
  statisticsHead.shrink_to_fit();
  passConfigHead = std::move(configHead);
  passStatisticsHead = std::move(statisticsHead);
  passRedundant = redundant;
  passHeadsCurrent = true;
}

void RavennaDeviceProxy::runRefreshPass() {
  std::lock_guard<std::timed_mutex> threadLock(threadMutex);
  refreshPass();
}

void RavennaDeviceProxy::refreshPass() {
  std::lock_guard<std::mutex> instancesLock(s_activeInstancesLock);
  std::lock_guard<std::mutex> dataLock(dataMutex);

  applyRedundancyRule();

  if (!pendingReceivers.empty()) {
    ParameterMap sessions;
    std::string sessionsStatus;
    SFetchDeviceSessions(ip, port, sessions, sessionsStatus);
    connectPendingReceivers(sessions, sessionsStatus);
  }

  std::string configHead;
  std::string statisticsHead;
  std::string status;
  SFetchDeviceHeads(ip, port, configHead, statisticsHead, status);
  // The same bytes as last pass, with the same proxy state, give the same
  // document: nothing to build, compare, store or report.
  if (passHeadsCurrent && status == "OK" && pendingReceivers.empty() &&
      redundant == passRedundant && configHead == passConfigHead &&
      statisticsHead == passStatisticsHead)
    return;

  ParameterMap config;
  ParameterMap statistics;
  parseHeaderLines(configHead, config);
  parseHeaderLines(statisticsHead, statistics);
  refreshData(std::move(config), std::move(statistics), status);

  // refreshData has dropped the heads; the document is now the one that
  // these heads give.
  if (status == "OK" && pendingReceivers.empty())
    keepPassHeads(std::move(configHead), std::move(statisticsHead));
}

void RavennaDeviceProxy::choosePhy(const ParameterMap& statistics) {
  const auto phy1 = statistics.find("STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY1");
  const auto phy2 = statistics.find("STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY2");
  if (phy1 == statistics.end() || phy2 == statistics.end()) {
    logLine("ERROR: Can't figure out device port suffix");
  } else if (phy1->second == ip) {
    phyIndex = 0;
    logLine("Using device port 'PHY1'");
  } else if (phy2->second == ip) {
    phyIndex = 1;
    logLine("Using device port 'PHY2'");
  } else {
    logLine("ERROR: Can't figure out device port suffix");
  }
}

void RavennaDeviceProxy::applyRedundancyRule() {
  bool found = false;
  if (phyIndex == 1) {
    for (const RavennaDeviceProxy* other : s_activeInstances) {
      if (other != this && other->phyIndex == 0 && other->deviceName == deviceName) {
        found = true;
        break;
      }
    }
  }
  redundant = found;
}

bool RavennaDeviceProxy::isRedundant() const {
  std::lock_guard<std::mutex> dataLock(dataMutex);
  return redundant;
}

std::string RavennaDeviceProxy::addPyhSuffix(std::string key) const {
  return phySuffixed(std::move(key), phyIndex);
}

std::string RavennaDeviceProxy::deviceData() const {
  std::lock_guard<std::mutex> dataLock(dataMutex);
  return deviceDocument.joined();
}

void RavennaDeviceProxy::saveDeviceConfiguration(const ParameterMap& parameters) {
  RavennaDeviceConfiguration::saveDeviceConfiguration(ip, port, parameters);
  for (const auto& [name, value] : parameters) lastConfig[name] = value;
}

std::map<unsigned int, RavennaDeviceProxy::PendingReceiverConfiguration>
RavennaDeviceProxy::pending() const {
  std::lock_guard<std::mutex> dataLock(dataMutex);
  return pendingReceivers;
}

}  // namespace Keystrand
