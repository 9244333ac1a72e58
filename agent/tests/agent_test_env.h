// Setting up the agent as the tray agent would run it, for tests.
#pragma once

#include "Agent.h"
#include "AgentBrowser.h"
#include "Config.h"
#include "Resources.h"

#include "platform/bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orv::testing {

// A fresh home with the given config.json, loaded as the agent would. The
// configs name the server address, so no probe connection leaves the host.
// Unless the test wants the network's announcements, the agent's DNS-SD
// browse gets no bus to the daemon: tests that feed the browser listener
// themselves must not meet servers that other tests announce meanwhile.
inline void useConfig(const std::string& json, bool withNetworkDiscovery = false) {
  if (!withNetworkDiscovery)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orv-no-bus", 1);
  char dir[] = "/tmp/orv_tray_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::setenv("HOME", dir, 1);
  const std::string path = std::string(dir) + "/config.json";
  std::ofstream(path) << json;
  // The engine child is the real agent executable, inside its bundle.
  if (const char* exe = std::getenv("ORV_AGENT_EXE")) {
    orv::platform::overrideExecutablePath(std::optional<std::string>(exe));
  }
  orv::initAgentResources();
  orv::Config::instance().load(path.c_str());
}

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
