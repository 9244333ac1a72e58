// Stand-in for the control engine. It keeps what the agent hands it and, while
// it runs, is an engine server: HTTP JSON requests and a placeholder web page
// on "@server_info"'s address, announced by DNS-SD.
#include "QuorvexEngine.h"

#include "http_server.h"
#include "installed_plugins.h"
#include "log.h"
#include "settings_credential.h"

#include "platform/settings_file.h"

#include "zeroconf/client.h"
#include "zeroconf/daemon.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Port of the engine server's web application and JSON requests;
// ORV_ENGINE_PORT replaces it (0: any free port).
constexpr int kServerPort = 8080;
// User and password the JSON requests must carry (HTTP Basic) when the
// agent's settings name none, as the agent's client does;
// ORV_ENGINE_CREDENTIAL replaces both.
constexpr char kDefaultCredential[] = "kiln:drop";
// The longest credential the settings may hold (a ':' added when it has
// none), in base64, leaves at least 2 KiB of the request head for the
// request line and the other fields libcurl sends.
static_assert((orv::settings_file::kMaxCredentialBytes + 1 + 2) / 3 * 4 +
                      sizeof "Authorization: Basic \r\n" + 2048 <=
                  qxen::kMaxHeaderBytes,
              "the longest credential must fit in a request head");
// DNS-SD: what the agent browses for and recognises.
constexpr char kServiceType[] = "_http._tcp";
constexpr char kServiceSubtype[] = "_ravenna";
constexpr char kInstancePrefix[] = "_orvane";
constexpr char kMasterTxt[] = "master:1";

constexpr char kWebPage[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Orvane</title></head>\n"
    "<body><h1>Orvane engine</h1><p>The web application is not installed in this "
    "engine.</p></body></html>\n";

struct InterfaceFilter {
  std::string ip;
  std::string netmask;
};

struct EngineState {
  std::mutex mutex;
  std::vector<InterfaceFilter> filters;
  bool running = false;
  int flags = 0;
  std::string ip;  // where the server is reached, fixed at start
  int port = 0;
  std::string credential = kDefaultCredential;  // from the agent's settings, at start
};

EngineState& state() {
  static EngineState s;
  return s;
}

// The server and its announcement; starting and stopping them is serialised
// by their own mutex, never held by the server thread.
struct Serving {
  std::mutex mutex;
  std::unique_ptr<qxen::HttpServer> server;
  // Set by the announcer's thread while that runs; read once it is gone.
  boost::shared_ptr<zeroconf::service> announcement;
  // Announces the engine once the daemon answers, when it did not at start.
  std::unique_ptr<zeroconf::when_daemon_answers> announcer;
};

Serving& serving() {
  static Serving s;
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

// The address the engine server is reached at: the first interface it was
// restricted to, else the first usable interface of the machine.
std::string serverIp(const EngineState& s) {
  if (!s.filters.empty()) return s.filters.front().ip;
  std::string ip = firstInterfaceAddress();
  return ip.empty() ? "127.0.0.1" : ip;
}

int configuredPort() {
  const char* text = std::getenv("ORV_ENGINE_PORT");
  if (!text || !*text) return kServerPort;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (*end || port < 0 || port > 65535) {
    qxen::logLine("ORV_ENGINE_PORT \"%s\" is not a port, using %d", text, kServerPort);
    return kServerPort;
  }
  return static_cast<int>(port);
}

std::string base64(const std::string& in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

// "Basic <base64 of user:password>", the scheme in any case; compared in
// time that does not depend on where the texts differ.
bool authorized(const qxen::HttpRequest& request) {
  std::string credential;
  if (const char* configured = std::getenv("ORV_ENGINE_CREDENTIAL"); configured && *configured) {
    credential = configured;
  } else {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    credential = s.credential;
  }
  const std::string expected = base64(credential);
  const auto found = request.headers.find("authorization");
  if (found == request.headers.end()) return false;
  const std::string& value = found->second;
  if (value.size() < 6 || strncasecmp(value.c_str(), "basic ", 6) != 0) return false;
  const std::string given = value.substr(value.find_first_not_of(' ', 5));
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i)
    difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  return difference == 0;
}

// The plug-ins' part is read before the state is locked: it may wait for
// their versions to be read.
nlohmann::json describe(const EngineState& s, nlohmann::json plugins) {
  nlohmann::json filters = nlohmann::json::array();
  for (const auto& f : s.filters) filters.push_back({{"ip", f.ip}, {"netmask", f.netmask}});
  return {{"running", s.running},
          {"flags", s.flags},
          {"interface_filters", filters},
          {"Config", std::move(plugins)}};
}

// Text that is not UTF-8 (an interface filter handed to the C interface)
// goes out with replacement characters.
std::string jsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

qxen::HttpReply jsonReply(int status, const nlohmann::json& body) {
  return {status, "application/json", jsonText(body), {}};
}

qxen::HttpReply errorReply(int status) {
  return jsonReply(status, {{"error", qxen::statusText(status)}});
}

// A /get that waits for the plug-ins' versions holds its connection, and
// the server makes room only by closing connections still waiting for their
// request: so only this many wait at once, and the next ones are answered at
// once, lest waiting /gets take every connection.
constexpr int kMaxWaitingGets = static_cast<int>(qxen::kMaxConnections / 4);
std::atomic<int> waitingGets{0};
std::atomic<bool> waitingGetsSaid{false};  // until none waits

// The state once the plug-ins' versions are read: `reply` goes to the
// plug-in watch, so the server's thread never waits for them.
void handleGet(const nlohmann::json& request, qxen::Reply reply) {
  if (!request.is_object() || !request.contains("Path") || !request["Path"].is_string())
    return reply(errorReply(400));
  if (request["Path"] != "$") return reply(errorReply(404));
  const auto answerWith = [reply = std::move(reply)](nlohmann::json plugins) {
    auto& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto answer = jsonReply(200, describe(s, std::move(plugins)));
    lock.unlock();
    reply(std::move(answer));
  };
  // Only the server's thread comes here, so no other request slips in
  // between the count and the wait.
  if (waitingGets >= kMaxWaitingGets) {
    if (!waitingGetsSaid.exchange(true))
      qxen::logLine(
          "%d /get requests wait for plug-in versions; answering the next ones with the versions "
          "read so far",
          kMaxWaitingGets);
    return answerWith(qxen::pluginsReadSoFar());
  }
  ++waitingGets;
  qxen::whenPluginsRead([answerWith](nlohmann::json plugins) {
    if (--waitingGets == 0) waitingGetsSaid = false;
    answerWith(std::move(plugins));
  });
}

qxen::HttpReply handleSetInterfaceFilters(const nlohmann::json& request) {
  if (!request.is_array()) return errorReply(400);
  std::vector<InterfaceFilter> filters;
  for (const auto& entry : request) {
    if (!entry.is_object() || !entry.contains("Ip") || !entry.contains("Mask") ||
        !entry["Ip"].is_string() || !entry["Mask"].is_string())
      return errorReply(400);
    filters.push_back({entry["Ip"].get<std::string>(), entry["Mask"].get<std::string>()});
  }
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.filters = std::move(filters);
  return jsonReply(200, {{"result", "OK"}});
}

void handle(const qxen::HttpRequest& request, qxen::Reply reply) {
  if (request.target == "/") {
    if (request.method != "GET" && request.method != "HEAD") return reply(errorReply(405));
    return reply({200, "text/html; charset=utf-8", request.method == "HEAD" ? "" : kWebPage, {}});
  }
  const bool isGet = request.target == "/get";
  if (!isGet && request.target != "/set_interface_filters") return reply(errorReply(404));
  if (request.method != "POST") return reply(errorReply(405));
  if (!authorized(request)) {
    auto refusal = errorReply(401);
    refusal.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Orvane engine\"");
    return reply(std::move(refusal));
  }
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return reply(errorReply(400));
  if (isGet) return handleGet(body, std::move(reply));
  reply(handleSetInterfaceFilters(body));
}

std::string instanceName(int port) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "engine");
  std::string name = std::string(kInstancePrefix) + "_" + host;
  // Instance names are at most 63 bytes; the port and process keep several
  // engines on one host apart.
  const std::string suffix = "_" + std::to_string(::getpid()) + "_" + std::to_string(port);
  name = name.substr(0, 63 - suffix.size()) + suffix;
  return name;
}

bool announcing() {
  const char* wanted = std::getenv("ORV_ENGINE_ANNOUNCE");
  return !wanted || std::string(wanted) != "0";
}

// Without a DNS-SD daemon, or beside one that does not answer, the engine
// still serves, unannounced; the registration's own error says which (the
// DNS-SD layer bounds the wait for the daemon). Beside a silent daemon
// `waiting` is true: the caller announces again once it answers.
// ORV_ENGINE_ANNOUNCE=0 keeps it off the network: tests that start engines
// side by side must not show them to tests that watch for engine servers.
boost::shared_ptr<zeroconf::service> announce(int port, bool master, bool& waiting) {
  waiting = false;
  if (!announcing()) return {};
  try {
    boost::shared_ptr<zeroconf::client> client(zeroconf::make_bonjour_client(-1));
    const std::string name = instanceName(port);
    std::vector<std::string> txt;
    if (master) txt.emplace_back(kMasterTxt);
    auto service = client->register_service(
        name, kServiceType, static_cast<unsigned short>(port), {kServiceSubtype}, txt,
        [name](zeroconf::service::state st) {
          if (st != zeroconf::service::registered)
            qxen::logLine("announcement of %s: state %d", name.c_str(), static_cast<int>(st));
        });
    if (!service) {
      waiting = zeroconf::silent_daemon(zeroconf::last_error());
      std::string why = zeroconf::daemon_problem(zeroconf::last_error());
      if (why.empty()) why = "DNS-SD refused the registration (see the system log)";
      qxen::logLine("not announced by DNS-SD: %s%s", why.c_str(),
                    waiting ? "; announced once it answers" : "");
    }
    return service;
  } catch (const std::exception& e) {
    qxen::logLine("not announced by DNS-SD: %s", e.what());
    return {};
  }
}

// The one guard of the C entries: whatever an entry's body throws is logged
// with the entry's name and the entry returns its error value. No exception
// crosses the C boundary into the host.
template <typename R, typename F>
R guarded(const char* entry, R error, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    qxen::logLine("%s: %s", entry, e.what());
  } catch (...) {
    qxen::logLine("%s: unknown failure", entry);
  }
  return error;
}

int handOut(const std::string& text, char** json, int* length) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return -1;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  *json = copy;
  if (length) *length = static_cast<int>(text.size());
  return 0;
}

int initialize(int flags) {
  auto& serve = serving();
  std::lock_guard<std::mutex> serveLock(serve.mutex);
  auto& s = state();
  // Read once per start, as the agent reads its settings once.
  const std::string credential =
      qxen::settingsCredential(qxen::agentSettingsFile(), kDefaultCredential);
  std::string ip;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.running || !(flags & QXEN_FLAG_RUN)) return -1;
    ip = serverIp(s);
    s.credential = credential;
  }
  qxen::startPluginWatch();
  // A start that fails or throws leaves no worker behind.
  struct StopWatch {
    bool armed = true;
    ~StopWatch() {
      if (armed) qxen::stopPluginWatch();
    }
  } stopWatch;
  auto server = std::make_unique<qxen::HttpServer>(handle);
  const int wanted = configuredPort();
  std::string error;
  if (!server->start(static_cast<unsigned short>(wanted), error)) {
    qxen::logLine(
        "cannot serve on port %d: %s; set ORV_ENGINE_PORT to "
        "another port (0: any free one)",
        wanted, error.c_str());
    return -1;
  }
  stopWatch.armed = false;
  const int port = server->port();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.running = true;
    s.flags = flags;
    s.ip = ip;
    s.port = port;
  }
  serve.server = std::move(server);
  const bool master = (flags & QXEN_FLAG_MASTER) != 0;
  bool waiting = false;
  serve.announcement = announce(port, master, waiting);
  if (waiting) {
    serve.announcer = std::make_unique<zeroconf::when_daemon_answers>([&serve, port, master] {
      bool stillWaiting = false;
      serve.announcement = announce(port, master, stillWaiting);
      if (serve.announcement) qxen::logLine("announced by DNS-SD now that the daemon answers");
      return serve.announcement != nullptr;
    });
  }
  qxen::logLine("running%s, serving %s:%d", (flags & QXEN_FLAG_MASTER) ? " as master" : "",
                ip.c_str(), port);
  return 0;
}

int uninitialize() {
  auto& serve = serving();
  std::lock_guard<std::mutex> serveLock(serve.mutex);
  serve.announcer.reset();
  serve.announcement.reset();
  if (serve.server) serve.server->stop();
  serve.server.reset();
  qxen::stopPluginWatch();
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const bool wasRunning = s.running;
  s.running = false;
  s.flags = 0;
  s.filters.clear();
  s.ip.clear();
  s.port = 0;
  return wasRunning ? 0 : -1;
}

int get(const char* request, char** json, int* length) {
  if (!request || !json) return -1;
  *json = nullptr;
  if (length) *length = 0;
  const std::string what = request;
  nlohmann::json plugins;
  if (what == "@config") plugins = qxen::pluginConfig();
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (what == "@server_info") {
    const std::string ip = s.running ? s.ip : serverIp(s);
    const int port = s.running ? s.port : configuredPort();
    return handOut(jsonText({{"ip", ip}, {"port", port}}), json, length);
  }
  if (what == "@config") return handOut(jsonText(describe(s, std::move(plugins))), json, length);
  return -1;
}

}  // namespace

extern "C" int QXEN_AddInterfaceFilter(const char* ip, const char* netmask) {
  return guarded("QXEN_AddInterfaceFilter", -1, [&] {
    if (!ip || !netmask) return -1;
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.filters.push_back({ip, netmask});
    return 0;
  });
}

extern "C" int QXEN_Initialize(int, void*, int flags) {
  return guarded("QXEN_Initialize", -1, [&] { return initialize(flags); });
}

extern "C" int QXEN_Uninitialize(void) {
  return guarded("QXEN_Uninitialize", -1, [] { return uninitialize(); });
}

extern "C" int QXEN_Get(const char* request, char** json, int* length) {
  return guarded("QXEN_Get", -1, [&] { return get(request, json, length); });
}

extern "C" void QXEN_ReleaseJsonString(char* json) {
  guarded("QXEN_ReleaseJsonString", 0, [&] {
    std::free(json);
    return 0;
  });
}
