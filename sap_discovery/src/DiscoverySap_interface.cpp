// Entry table of the stream-discovery plug-in. No exception leaves an entry
// (entry_guard.h).
#include "DiscoverySap_interface.h"

#include "DiscoverySap_plugin.h"
#include "entry_guard.h"
#include "rvlog/rvlog.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace {

constexpr int kVersionMajor = 0;
constexpr int kVersionMinor = 3;

// "ListAddress" as an address; throws when it is not a usable number.
InterLayerExchange* read_list_address(const nlohmann::json& config) {
  if (!config.is_object() || !config.contains("ListAddress")) return nullptr;
  const auto& value = config["ListAddress"];
  std::uint64_t address = 0;
  if (value.is_number_unsigned()) {
    address = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) throw std::out_of_range("ListAddress is negative");
    address = static_cast<std::uint64_t>(v);
  } else if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    if (!std::isfinite(v) || v < 0 || v >= 18446744073709551616.0) {
      throw std::out_of_range("ListAddress out of range");
    }
    address = static_cast<std::uint64_t>(v);
  } else {
    throw std::invalid_argument("ListAddress is not a number");
  }
  return reinterpret_cast<InterLayerExchange*>(static_cast<std::uintptr_t>(address));
}

}  // namespace

extern "C" {

// Config, Create, Delete and RegisterCallback run in the entry guard; the
// other entries run nothing that can throw.
static int QXEN_Sap_Initialize() { return 0; }

static int QXEN_Sap_Uninitialize() { return 0; }

static int QXEN_Sap_Config(void* handle, const char* json) {
  return guarded("QXEN_Sap_Config", -1, [&] {
    if (!handle || !json) return -1;
    const auto config = nlohmann::json::parse(json);
    InterLayerExchange* list = read_list_address(config);
    std::printf("%s\n", json);
    std::fflush(stdout);
    static_cast<DiscoverySap*>(handle)->start(list);
    return 0;
  });
}

static int QXEN_Sap_Create(void** out, const char* json) {
  return guarded("QXEN_Sap_Create", -1, [&] {
    if (!out) return -1;
    *out = new DiscoverySap(json);
    return 1;
  });
}

// Delete has no failure value: it answers 0 whatever happens.
static int QXEN_Sap_Delete(void* handle) {
  return guarded("QXEN_Sap_Delete", 0, [&] {
    delete static_cast<DiscoverySap*>(handle);
    return 0;
  });
}

static int QXEN_Sap_RegisterCallback(void* handle, EngineCallback fn, void* context) {
  return guarded("QXEN_Sap_RegisterCallback", -1, [&] {
    if (!handle) return -1;
    return static_cast<DiscoverySap*>(handle)->registerCallback(context, fn);
  });
}

// The registered callback stays in force.
static int QXEN_Sap_UnRegisterCallback(void* /*handle*/) { return 0; }

static int QXEN_Sap_ReleaseJsonString(char* text) {
  std::free(text);
  return 0;
}

// Required by the plug-in's interface; nothing here calls it yet.
static bool QXEN_Sap_Remove(void* /*handle*/, unsigned long long /*id*/) { return false; }

static int QXEN_Sap_Version(int* major, int* minor) {
  if (!major || !minor) return -1;
  *major = kVersionMajor;
  *minor = kVersionMinor;
  return 0;
}

}  // extern "C"

namespace {

template <typename F>
void* entry(F* function) {
  return reinterpret_cast<void*>(function);
}

// Every function of the interface, in the interface's order.
// Required by the plug-in's interface; nothing here calls it yet.
[[maybe_unused]] void* const QXEN_Sap[] = {
    entry(QXEN_Sap_Initialize),       entry(QXEN_Sap_Uninitialize),
    entry(QXEN_Sap_Config),           entry(QXEN_Sap_Create),
    entry(QXEN_Sap_Delete),           entry(QXEN_Sap_ReleaseJsonString),
    entry(QXEN_Sap_RegisterCallback), entry(QXEN_Sap_UnRegisterCallback),
    entry(QXEN_Sap_Remove),           entry(QXEN_Sap_Version)};

}  // namespace

extern "C" void* QXEN_Disco_Get_By_Id(int id) {
  switch (static_cast<std::uint32_t>(id)) {
    case QXEN_SAP_INITIALIZE: return entry(QXEN_Sap_Initialize);
    case QXEN_SAP_UNINITIALIZE: return entry(QXEN_Sap_Uninitialize);
    case QXEN_SAP_CONFIG: return entry(QXEN_Sap_Config);
    case QXEN_SAP_CREATE: return entry(QXEN_Sap_Create);
    case QXEN_SAP_DELETE: return entry(QXEN_Sap_Delete);
    case QXEN_SAP_REGISTER_CALLBACK: return entry(QXEN_Sap_RegisterCallback);
    case QXEN_SAP_UNREGISTER_CALLBACK: return entry(QXEN_Sap_UnRegisterCallback);
    case QXEN_SAP_RELEASE_JSON_STRING: return entry(QXEN_Sap_ReleaseJsonString);
    case QXEN_SAP_VERSION: return entry(QXEN_Sap_Version);
    default: return nullptr;
  }
}
