// What the engine stand-in loaded in this test process holds, read through
// its own C interface (for tests that link QuorvexEngine).
#pragma once

#include "QuorvexEngine.h"

#include <nlohmann/json.hpp>

namespace orv::testing {

// The answer to QXEN_Get(request) as JSON; null when the engine refuses.
inline nlohmann::json engineGet(const char* request) {
  char* text = nullptr;
  if (QXEN_Get(request, &text, nullptr) != 0 || !text) return nullptr;
  auto json = nlohmann::json::parse(text, nullptr, false);
  QXEN_ReleaseJsonString(text);
  return json.is_discarded() ? nlohmann::json() : json;
}

// The port the engine serves on; 0 when it does not serve.
inline int enginePort() {
  const auto info = engineGet("@server_info");
  return info.is_object() ? info.value("port", 0) : 0;
}

// The settings the engine runs with ("@config").
inline nlohmann::json engineConfig() { return engineGet("@config"); }

}  // namespace orv::testing
