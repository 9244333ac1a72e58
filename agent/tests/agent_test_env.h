// Setting up the agent as the tray agent would run it, for tests. Every case
// gets an agent of its own (tests/main.cpp), built from the configuration the
// case sets up; what a case sets up goes at its end, also when it failed.
#pragma once

#include "Agent.h"
#include "AgentBrowser.h"
#include "Config.h"
#include "Resources.h"

#include "orv/testing/files.h"
#include "platform/bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orv::testing {

// Where the agent keeps its settings, plug-ins and pictures under `home`.
inline std::string settingsFolderIn(const std::string& home) {
  return home + "/Library/Application Support/Brindle Technologies/orvane";
}

// A home for an ORVANE_Agent process that a test starts, as a user's would
// be: a runtime folder of its own (owner only, so the process meets no other
// agent of this machine) and "config.json" holding `config`. Everything goes
// with the object.
class AgentProcessHome {
 public:
  AgentProcessHome(const std::string& prefix, const std::string& config) : folder_(prefix) {
    std::filesystem::create_directory(runtimeFolder());
    std::filesystem::permissions(runtimeFolder(), std::filesystem::perms::owner_all);
    writeFile(settingsFolderIn(home()) + "/config.json", config);
  }

  std::string home() const { return folder_.str(); }
  std::string runtimeFolder() const { return home() + "/run"; }

 private:
  TempDir folder_;
};

// A fresh HOME for the configuration store; the store and the executable
// path are reset when it goes.
class AgentHome {
 public:
  AgentHome() : home_("orv_agent_home_") { orv::Config::instance().reset(); }
  ~AgentHome() {
    orv::platform::overrideExecutablePath();
    orv::Config::instance().reset();
  }

  std::string home() const { return home_.str(); }
  std::string base() const { return settingsFolderIn(home()); }
  std::string configFile() const { return base() + "/config.json"; }
  void writeConfig(const std::string& text) const { writeFile(configFile(), text); }

 private:
  TempHome home_;
};

namespace detail {

// What useConfig set up for the running case.
struct UsedConfig {
  std::optional<std::string> oldBus;
  AgentHome home;
  ~UsedConfig() {
    if (oldBus)
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", oldBus->c_str(), 1);
    else
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
};

inline std::unique_ptr<UsedConfig>& usedConfig() {
  static std::unique_ptr<UsedConfig> used;
  return used;
}

}  // namespace detail

// A fresh home with the given config.json, loaded as the agent would, for the
// rest of the case. The configs name the server address, so no probe
// connection leaves the host. Unless the test wants the network's
// announcements, the agent's DNS-SD browse gets no bus to the daemon: tests
// that feed the browser listener themselves must not meet servers that other
// tests announce meanwhile.
inline void useConfig(const std::string& json, bool withNetworkDiscovery = false) {
  auto& used = detail::usedConfig();
  used.reset();
  used = std::make_unique<detail::UsedConfig>();
  if (const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) used->oldBus = bus;
  if (!withNetworkDiscovery)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orv-no-bus", 1);
  const std::string path = used->home.home() + "/config.json";
  writeFile(path, json);
  // The engine child is the real agent executable, inside its bundle.
  if (const char* exe = std::getenv("ORV_AGENT_EXE")) {
    orv::platform::overrideExecutablePath(std::optional<std::string>(exe));
  }
  orv::initAgentResources();
  orv::Config::instance().load(path.c_str());
  orv::Agent::instance();  // built here, on the main thread
}

// One case's agent: a fresh one, built from the configuration of the case;
// neither it nor what useConfig set up is left after the case.
class AgentTestCase {
 public:
  ~AgentTestCase() {
    agent_.reset();
    detail::usedConfig().reset();
  }

 private:
  std::optional<orv::Agent::TestInstance> agent_{std::in_place};
};

// As the DNS-SD poll thread does: from another thread.
inline void announce(const char* name, const char* host, const char* ipv4, unsigned short port,
                     std::vector<std::string> txt = {}) {
  auto listener = orv::Agent::instance().browserListener();
  ASSERT_NE(listener, nullptr);
  std::thread([&] { listener->resolved(1, name, "_http._tcp.", host, ipv4, port, txt); }).join();
}

inline void withdraw(const char* name) {
  auto listener = orv::Agent::instance().browserListener();
  ASSERT_NE(listener, nullptr);
  std::thread([&] { listener->removed(1, name, "_http._tcp."); }).join();
}

}  // namespace orv::testing
