// Stand-in for the control engine. It keeps what the agent hands it and says
// where it would serve, so every run mode of the agent works without the
// maker's library. It grows into the engine server as the system does.
#include "QuorvexEngine.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

// Port of the engine server's web application and JSON requests.
constexpr int kServerPort = 8080;

struct InterfaceFilter {
  std::string ip;
  std::string netmask;
};

struct EngineState {
  std::mutex mutex;
  std::vector<InterfaceFilter> filters;
  bool running = false;
  int flags = 0;
};

EngineState& state() {
  static EngineState s;
  return s;
}

std::string firstInterfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* entry = list; entry && found.empty(); entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// The address the engine server would listen on: the first interface it was
// restricted to, else the first usable interface of the machine.
std::string serverIp(const EngineState& s) {
  if (!s.filters.empty()) return s.filters.front().ip;
  std::string ip = firstInterfaceAddress();
  return ip.empty() ? "127.0.0.1" : ip;
}

nlohmann::json describe(const EngineState& s) {
  nlohmann::json filters = nlohmann::json::array();
  for (const auto& f : s.filters) filters.push_back({{"ip", f.ip}, {"netmask", f.netmask}});
  return {{"running", s.running}, {"flags", s.flags}, {"interface_filters", filters}};
}

int handOut(const std::string& text, char** json, int* length) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return -1;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  *json = copy;
  if (length) *length = static_cast<int>(text.size());
  return 0;
}

}  // namespace

extern "C" int QXEN_AddInterfaceFilter(const char* ip, const char* netmask) {
  if (!ip || !netmask) return -1;
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.filters.push_back({ip, netmask});
  return 0;
}

extern "C" int QXEN_Initialize(int, void*, int flags) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.running || !(flags & QXEN_FLAG_RUN)) return -1;
  s.running = true;
  s.flags = flags;
  std::fprintf(stderr, "QuorvexEngine stand-in: running%s, serving %s:%d\n",
               (flags & QXEN_FLAG_MASTER) ? " as master" : "", serverIp(s).c_str(), kServerPort);
  return 0;
}

extern "C" int QXEN_Uninitialize(void) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const bool wasRunning = s.running;
  s.running = false;
  s.flags = 0;
  s.filters.clear();
  return wasRunning ? 0 : -1;
}

extern "C" int QXEN_Get(const char* request, char** json, int* length) {
  if (!request || !json) return -1;
  *json = nullptr;
  if (length) *length = 0;
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string what = request;
  if (what == "@server_info") {
    return handOut(nlohmann::json{{"ip", serverIp(s)}, {"port", kServerPort}}.dump(), json, length);
  }
  if (what == "@config") return handOut(describe(s).dump(), json, length);
  return -1;
}

extern "C" void QXEN_ReleaseJsonString(char* json) { std::free(json); }
