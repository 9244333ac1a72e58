// A healthy simulated device and the document the plug-in should make of it.
#pragma once

#include "DeviceSimulator.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace orv::testing {

// A ZANDREL.16 named "Studio A", reached through PHY1, sampling at 48 kHz,
// with streamer slot 0 and receiver slot 2 switched on; every other slot
// switched off. PHY2's address is 127.0.0.2.
devsim::Scenario healthyScenario();

// The DeviceDocument of healthyScenario() for a proxy with this id that
// reaches the device at 127.0.0.1:port.
nlohmann::json healthyDocument(unsigned int id, unsigned short port);

// The streamer and receiver objects of that document.
nlohmann::json healthyStreamer();
nlohmann::json healthyReceiver();

// Collects the change lists that reach an engine callback.
class ChangeCollector {
 public:
  static void callback(void* context, const char* json);
  void add(const std::string& text);
  // The next list, parsed; empty when none arrives in time.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::size_t pending();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lists_;
};

}  // namespace orv::testing

#include "RavennaDeviceProxy.h"

#include <memory>

namespace orv::testing {

// An in-process proxy of the given catalogue model (0-based position) for a
// device address; its refresh thread never runs a pass unless `interval`
// says so.
std::unique_ptr<Keystrand::RavennaDeviceProxy> makeProxy(
    const std::string& ip, unsigned short port, unsigned int id = 1, std::size_t model = 0,
    std::chrono::milliseconds interval = std::chrono::hours(1));

// A proxy whose device refuses connections: port undetermined, error document.
std::unique_ptr<Keystrand::RavennaDeviceProxy> unreachableProxy(std::size_t model = 0);

}  // namespace orv::testing
