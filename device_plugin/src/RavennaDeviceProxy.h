// One device as the control engine sees it: the last parameters read from the
// device, the JSON document built from them, a refresh thread that polls the
// device and the change signal through which the engine's callbacks learn
// what moved.
#pragma once

#include "DeviceDocument.h"
#include "KeystrandAccess.h"
#include "SizedThread.h"

#include <boost/signals2/signal.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Keystrand {

class RavennaDeviceProxy {
 public:
  using ChangeSignal = boost::signals2::signal<void(const std::string&)>;

  struct PendingReceiverConfiguration {
    std::string streamName;
    int startChannel = 0;
    int channelCount = 0;
  };

  // Takes the model that the last device acceptance selected.
  RavennaDeviceProxy(unsigned int id, std::string ip, unsigned short port);
  // The same with an explicit model.
  RavennaDeviceProxy(std::shared_ptr<RavennaDeviceConfig> config, unsigned int id, std::string ip,
                     unsigned short port);
  ~RavennaDeviceProxy();

  RavennaDeviceProxy(const RavennaDeviceProxy&) = delete;
  RavennaDeviceProxy& operator=(const RavennaDeviceProxy&) = delete;

  unsigned int id() const { return deviceId; }
  std::string deviceData() const;
  ChangeSignal& deviceDataChanged() { return changeSignal; }

  // Reads the DeviceInitJson that the engine hands to Accept and Create.
  static bool SAcceptDevice(const std::string& initJson, std::string& address,
                            unsigned short& port);

  // Required by the plug-in's interface; nothing here calls it yet.
  static void SFetchDeviceConfiguration(const std::string& ip, unsigned short port,
                                        ParameterMap& config, ParameterMap& statistics,
                                        std::string& status);
  // The same two reads as answer heads, unparsed (RavennaDeviceConfiguration::
  // fetchDevicePageHead); a head whose read failed is empty.
  static void SFetchDeviceHeads(const std::string& ip, unsigned short port, std::string& configHead,
                                std::string& statisticsHead, std::string& status);
  static void SFetchDeviceSessions(const std::string& ip, unsigned short port,
                                   ParameterMap& sessions, std::string& status);

  // Time between the end of one refresh pass and the start of the next;
  // 5 s unless KEYSTRAND_REFRESH_INTERVAL_MS or SSetRefreshInterval says
  // otherwise (the tests' seam). Taken by each proxy at construction.
  static std::chrono::milliseconds SRefreshInterval();
  static void SSetRefreshInterval(std::chrono::milliseconds interval);

  // Stack reserved for each refresh thread: what the engine's threads get on
  // its main platform, several times what a pass needs.
  static constexpr std::size_t kRefreshThreadStack = 512 * 1024;

  // Proxies of the process from the start of their construction until their
  // refresh thread has been joined: while it is not 0, a refresh thread may
  // still write to the log.
  static std::size_t SLiveProxies();

  // One refresh pass as the refresh thread runs it, taking the same locks
  // (for benchmarks; the thread itself needs no caller).
  void runRefreshPass();

  int handleActions(const char* actionList);

  // The actions; each takes dataMutex for its whole run and reports only
  // through the log. Channel lists are never empty.
  void createStreamer(const std::string& streamName, const std::vector<unsigned int>& channels,
                      const std::string& address, int port, const std::string& codec,
                      int frameSize);
  void deleteStreamer(unsigned int id);
  void createReceiver(const std::string& streamName, const std::vector<unsigned int>& channels);
  void deleteReceiver(unsigned int id);
  void setSampleRate(unsigned int sampleRate);

  // One stream that the device lists on "/sessions.htm".
  struct Session {
    int kind = 0;  // 0 RTSP, 1 SIP, 2 SAP
    std::string name;
    std::string origin;
    std::string originSource;
    std::uint16_t hash = 0;
    int isPhy2 = 0;
  };
  // One "S_<k>" text: six '#'-separated fields; throws when it is not one.
  static Session SParseSession(const std::string& text);
  // Asks the device to connect receiver slot `slot` (0-based) to the session:
  // "/connectsap.htm" for SAP, "/connect.htm" for RTSP and SIP. Throws on a
  // failed request.
  void connectSession(unsigned int slot, const Session& session);

  // Sessions that auto-configuration reads from "/sessions.htm" at most; a
  // device reporting more is cut there.
  static constexpr int kMaxSessions = 1024;
  void saveDeviceConfiguration(const ParameterMap& parameters);
  std::string addPyhSuffix(std::string key) const;

  // Document builders: DeviceDocumentBuilder with this proxy's facts.
  // Required by the plug-in's interface; nothing here calls it yet.
  nlohmann::json createDeviceData(const ParameterMap& config, const ParameterMap& statistics,
                                  const std::string& status) const;
  // Required by the plug-in's interface; nothing here calls it yet.
  nlohmann::json createIdendityDeviceDataNode(const ParameterMap& config) const;
  // Required by the plug-in's interface; nothing here calls it yet.
  nlohmann::json createNetworkDeviceDataNode(const ParameterMap& config,
                                             const ParameterMap& statistics) const;
  // Required by the plug-in's interface; nothing here calls it yet.
  nlohmann::json createWebServicesDeviceDataNode() const;
  // Required by the plug-in's interface; nothing here calls it yet.
  nlohmann::json createStatusDeviceDataNode(const ParameterMap& config,
                                            const ParameterMap& statistics) const;
  // Required by the plug-in's interface; nothing here calls it yet.
  nlohmann::json createIOGroupsDeviceDataNode(const ParameterMap& config,
                                              const ParameterMap& statistics) const;
  // Required by the plug-in's interface; nothing here calls it yet.
  nlohmann::json createIOGroupDeviceDataNode(const std::string& name, int id, int inputs,
                                             int outputs, int sampleRate,
                                             const std::vector<int>& sampleRates,
                                             const std::vector<std::string>& codecs) const;
  // Required by the plug-in's interface; nothing here calls it yet.
  nlohmann::json createStreamersDeviceDataNode(const ParameterMap& config,
                                               const ParameterMap& statistics) const;
  // Required by the plug-in's interface; nothing here calls it yet.
  nlohmann::json createReceiversDeviceDataNode(const ParameterMap& config,
                                               const ParameterMap& statistics) const;
  bool serverStreamIsEnabled(const ParameterMap& config, int i) const;
  bool clientStreamIsEnabled(const ParameterMap& config, int i) const;

  // Rebuilds the document and reports its changes; caller holds dataMutex.
  void refreshData(const ParameterMap& config, const ParameterMap& statistics,
                   const std::string& status);
  // The same for a pass's own fresh maps, which are moved (not copied) into
  // lastConfig and lastStatistics when the document changed.
  void refreshData(ParameterMap&& config, ParameterMap&& statistics, const std::string& status);
  // Required by the plug-in's interface; nothing here calls it yet.
  static int indexOfElementWithId(const nlohmann::json& document, const std::string& listName,
                                  std::int64_t id) {
    return Keystrand::indexOfElementWithId(document, listName, id);
  }

  // Read-only views for the tests and the actions.
  int phy() const { return phyIndex; }
  bool isRedundant() const;
  // Slots waiting for their stream, under dataMutex.
  std::map<unsigned int, PendingReceiverConfiguration> pending() const;
  std::string name() const { return deviceName; }

 private:
  void refreshDataThreadEntry();
  void refreshPass();
  void rebuildAndReport(const ParameterMap& config, const ParameterMap& statistics,
                        const std::string& status, ParameterMap* ownConfig,
                        ParameterMap* ownStatistics);
  void applyRedundancyRule();  // caller holds s_activeInstancesLock and dataMutex
  void choosePhy(const ParameterMap& statistics);
  void connectPendingReceivers(const ParameterMap& sessions, const std::string& sessionsStatus);
  void stopRefreshThread(bool logTimeout);

  // Counts the proxy for SLiveProxies; the first member, so made first and
  // gone last, after the thread has been joined.
  struct LiveCount {
    LiveCount();
    ~LiveCount();
    LiveCount(const LiveCount&) = delete;
    LiveCount& operator=(const LiveCount&) = delete;
  };
  LiveCount liveCount;
  std::shared_ptr<RavennaDeviceConfig> deviceConfig;
  unsigned int deviceId;
  std::string ip;
  unsigned short port;
  bool redundant = false;
  std::string deviceName;
  // Kept as text, the I/O groups apart (an I/O group of 256 channels each
  // way is some 300 KB as a tree); Get joins the parts.
  DocumentText deviceDocument;
  ChangeSignal changeSignal;
  mutable std::mutex dataMutex;
  ParameterMap lastConfig;
  ParameterMap lastStatistics;
  // The fetch status behind the stored document ("OK" or "Error: ...").
  std::string lastStatus;
  int phyIndex = -1;
  std::map<unsigned int, PendingReceiverConfiguration> pendingReceivers;
  std::chrono::milliseconds refreshInterval;
  // What the documents of this proxy take from it; caller holds dataMutex.
  DeviceFacts facts() const;
  // Built parts as the stored document keeps them; I/O groups that were left
  // unbuilt are the stored ones.
  DocumentText storedText(const DocumentParts& parts) const;
  // The document is now the one that these heads give.
  void keepPassHeads(std::string configHead, std::string statisticsHead);

  // The answer heads of the last pass, while the stored document is still
  // the one built from them: a pass that reads the same bytes again has
  // nothing to rebuild or compare. Any other rebuild drops them.
  std::string passConfigHead;
  std::string passStatisticsHead;
  bool passHeadsCurrent = false;
  bool passRedundant = false;
  SizedThread refreshThread;
  std::promise<void> threadEnded;
  std::atomic<bool> running{true};
  std::atomic<bool> refreshEnabled{false};
  // Timed, so that destruction can bound its wait for a pass in progress.
  std::timed_mutex threadMutex;
  std::condition_variable_any threadCondition;

  static std::vector<RavennaDeviceProxy*> s_activeInstances;
  static std::mutex s_activeInstancesLock;
};

}  // namespace Keystrand
