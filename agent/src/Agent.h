// The process-wide agent: the settings it runs with, the engine server it is
// attached to, and the local engine (in this process or in a child process).
#pragma once

#include "EngineProcess.h"
#include "QBRSplashWindow.h"

#include "orv/json/document.h"
#include "zeroconf/daemon.h"

#include <QPixmap>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zeroconf {
class browser;
}

namespace orv {

// One announced engine server.
struct ServerInfo {
  std::string name;     // DNS-SD instance name
  std::string address;  // IPv4 text, colon, port
  std::string host;     // DNS-SD host name
  int kind = 0;         // 1 master, 4 other, 0 in an empty record
};

// One installed plug-in.
struct PluginInfo {
  std::string name;  // file name, "lib" + identifier + ".dylib"
  std::string descr;
  bool enabled = false;
};

enum AgentMode { kModeMaster = 1, kModeSlave = 2, kModeHybrid = 4 };

class Agent {
 public:
  // Hears about engine servers and the local engine, on the thread where the
  // event happens.
  class Listener {
   public:
    virtual void attached(const std::string& address) = 0;
    virtual void detached(const std::string& address) = 0;
    virtual void error(const std::string& text) = 0;
    virtual void engineDied() {}
    virtual ~Listener() = default;
  };

  class BrowserListener;

  using AddressPair = std::pair<std::string, std::string>;  // ip, netmask

  // Built on first use (on the main thread) and never destroyed.
  static Agent& instance();

  // For tests, which change HOME and "config.json" from case to case: while
  // one lives (made and ended on the main thread), instance() is an agent of
  // its own, built on first use from the configuration as it is then. The
  // agent before comes back when it ends.
  class TestInstance {
   public:
    TestInstance();
    ~TestInstance();
    TestInstance(const TestInstance&) = delete;
    TestInstance& operator=(const TestInstance&) = delete;

   private:
    friend class Agent;
    TestInstance* previous_;
    Agent* agent_ = nullptr;
  };

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void addListener(Listener* listener);
  // A listener that goes away (the tray at quit) must leave first: the
  // DNS-SD poll thread and the watchdog outlive it.
  void removeListener(Listener* listener);

  int mode() const { return mode_; }
  std::string serverAddress() const;
  std::string serverHostName() const;
  const std::vector<std::string>& interfaceFilter() const { return hardwareIds_; }
  const QPixmap& splashPixmap() const { return splashPixmap_; }

  // Settings: written to the configuration file, effective at the next start.
  bool setMode(int mode);
  bool setServerIp(const std::string& address);
  // Stores the interface filter and, when attached, sends the addresses it
  // selects to the server. False when the filter is the one in force.
  bool setInterfaceFilters(const std::vector<std::string>& identifiers);
  // The attached server's answer to "/get" for the path, or null (detached,
  // failed transfer, a code other than 200, a reply that is not JSON).
  json::DocumentPtr getRemote(const std::string& path);
  void getPlugins(std::vector<PluginInfo>& out) const;
  void setPlugins(const std::vector<PluginInfo>& plugins);
  static const char* modeName(int mode);

  // Engine binding of the two engine run modes.
  void getInterfaceAddresses(std::vector<AddressPair>& out) const;
  // The interface filter as the configuration gives it (["0"]: all), and the
  // addresses it selects; what the agent reads at construction and uses above.
  static std::vector<std::string> readInterfaceFilter();
  static void interfaceAddresses(const std::vector<std::string>& hardwareIds,
                                 std::vector<AddressPair>& out);
  bool initEngine(bool master);
  void uninitEngine();
  static bool isProcessAlive(int64_t pid);

  // The local engine as a child process, supervised by a watchdog thread.
  // False when the child could not be started, or when the previous one
  // still runs (a second engine is refused rather than waited for).
  bool startEngineProcess(bool master);
  bool canStartLocalServer() const;

  // Start-up of the tray agent by its mode.
  bool initialize();
  int initializeTask(QBRSplashWindow::IWindow* window);
  // The browser listener made by initialize() (null before): what the
  // DNS-SD library calls on its poll thread.
  boost::shared_ptr<BrowserListener> browserListener() const { return browserListener_; }

  // Required by the interface; nothing here calls it yet.
  std::string serverAddressFromEngine(bool withPort);
  void releaseBrowser();

 private:
  Agent();
  ~Agent();

  // Starts the browse for engine servers; false when DNS-SD refused it.
  bool browse();
  // The watchdog saw the engine child die.
  void engineDied();
  // Calls f on every listener, in order, with the list held still.
  template <typename F>
  void notifyListeners(F f) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    for (Listener* listener : listeners_) f(listener);
  }

  int mode_ = kModeHybrid;
  std::vector<std::string> hardwareIds_;
  std::vector<Listener*> listeners_;
  // Guards the listener list only; taken after mutex_, never before it.
  std::mutex listenersMutex_;
  mutable std::mutex mutex_;
  boost::shared_ptr<zeroconf::browser> browser_;
  ServerInfo server_;
  // Engine child process id and its watchdog thread.
  std::unique_ptr<EngineProcess> engine_ =
      std::make_unique<EngineProcess>([this] { engineDied(); });
  boost::shared_ptr<BrowserListener> browserListener_;
  // Starts the browse once the DNS-SD daemon answers, when it did not at
  // start; goes before the browse and the listener it uses.
  std::unique_ptr<zeroconf::when_daemon_answers> browseAgain_;
  QPixmap splashPixmap_;

  friend class BrowserListener;
};

}  // namespace orv
