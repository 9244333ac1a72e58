// A healthy simulated device and the document the plug-in should make of it.
#pragma once

#include "DeviceSimulator.h"

#include "orv/testing/event_log.h"

#include <nlohmann/json.hpp>

#include <chrono>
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

// The change lists that reach an engine callback, parsed (a discarded value
// for a list that is no JSON).
using ChangeCollector = EventLog<nlohmann::json>;

// The engine callback that adds to a ChangeCollector (the context).
void collectChange(void* context, const char* json);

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
