#include "Agent.h"

#include "Config.h"
#include "EngineProcess.h"
#include "HttpClient.h"
#include "QuorvexEngine.h"
#include "UiScale.h"

#include <QGuiApplication>
#include <QIcon>
#include <QNetworkInterface>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace orv {

namespace {

constexpr const char* kAllInterfaces = "0";
constexpr const char* kJsonHeader = "Content-Type: application/json";

// The path as a JSON string's content: a quote or backslash in it must not
// end the string or change the request.
std::string jsonEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Agent::readInterfaceFilter() {
  std::vector<std::string> ids;
  const json::Value* filtering = Config::instance().find({"discovery", "filtering"});
  if (filtering && filtering->IsArray()) {
    for (const auto& element : filtering->GetArray()) {
      if (!element.IsObject()) continue;
      const json::Value* id = json::FindMember(element, "hardware_id");
      if (id && id->IsString()) ids.emplace_back(id->GetString(), id->GetStringLength());
    }
  }
  if (ids.empty()) ids.emplace_back(kAllInterfaces);
  return ids;
}

namespace {

// "true" and "false" as they are, a number when it is not zero; anything
// else is false.
bool truthOf(const json::Value* value) {
  if (!value) return false;
  if (value->IsBool()) return value->GetBool();
  if (value->IsNumber()) return json::GetBool(*value);
  return false;
}

std::mutex testInstanceMutex;
Agent::TestInstance* testInstance = nullptr;

}  // namespace

Agent& Agent::instance() {
  {
    // Other threads of a test (a listener call) may ask while the main
    // thread builds the test's agent.
    std::lock_guard<std::mutex> lock(testInstanceMutex);
    if (testInstance) {
      if (!testInstance->agent_) testInstance->agent_ = new Agent();
      return *testInstance->agent_;
    }
  }
  static Agent* agent = new Agent();
  return *agent;
}

Agent::TestInstance::TestInstance() {
  std::lock_guard<std::mutex> lock(testInstanceMutex);
  previous_ = testInstance;
  testInstance = this;
}

Agent::TestInstance::~TestInstance() {
  {
    std::lock_guard<std::mutex> lock(testInstanceMutex);
    testInstance = previous_;
  }
  if (!agent_) return;
  agent_->releaseBrowser();
  // Resolutions under way may still call the browser listener, which holds
  // the agent: while anyone but the agent holds it, the agent stays (as the
  // process's own agent would).
  if (agent_->browserListener_ && agent_->browserListener_.use_count() > 1) {
    static auto* kept = new std::vector<Agent*>;
    kept->push_back(agent_);
    return;
  }
  delete agent_;
}

Agent::Agent() {
  mode_ = Config::instance().getInt({"mode"}, kModeHybrid);
  hardwareIds_ = readInterfaceFilter();
  if (QGuiApplication::instance()) {
    splashPixmap_ =
        QIcon(":/splash_screen").pixmap(scaledSize(QSize(600, 250)), QIcon::Normal, QIcon::Off);
  }
}

Agent::~Agent() = default;

void Agent::addListener(Listener* listener) {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  listeners_.push_back(listener);
}

void Agent::removeListener(Listener* listener) {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

std::string Agent::serverAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_.address;
}

std::string Agent::serverHostName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_.host;
}

bool Agent::setMode(int mode) {
  if (mode == mode_) return false;
  Config& config = Config::instance();
  config.setInt({"mode"}, mode);
  config.save();
  return true;
}

bool Agent::setServerIp(const std::string& address) {
  Config& config = Config::instance();
  if (address == config.getString({"server", "ip"}, "")) return false;
  config.setString({"server", "ip"}, address);
  config.save();
  return true;
}

bool Agent::setInterfaceFilters(const std::vector<std::string>& identifiers) {
  if (identifiers == hardwareIds_) return false;
  hardwareIds_ = identifiers;

  Config& config = Config::instance();
  auto& alloc = config.allocator();
  json::Value filtering(rapidjson::kArrayType);
  for (const auto& id : identifiers) {
    json::Value element(rapidjson::kObjectType);
    element.AddMember("hardware_id", json::MakeString(id, alloc), alloc);
    filtering.PushBack(element, alloc);
  }
  config.set({"discovery", "filtering"}, filtering);
  config.save();

  const std::string address = serverAddress();
  if (address.empty()) return true;

  std::vector<AddressPair> pairs;
  getInterfaceAddresses(pairs);
  json::DocumentPtr document = json::makeDocument(4, 1024);
  auto& docAlloc = document->GetAllocator();
  for (const auto& [ip, netmask] : pairs) {
    json::Value element(rapidjson::kObjectType);
    element.AddMember("Ip", json::MakeString(ip, docAlloc), docAlloc);
    element.AddMember("Mask", json::MakeString(netmask, docAlloc), docAlloc);
    document->PushBack(element, docAlloc);
  }
  rapidjson::StringBuffer buffer(nullptr, 256);
  json::StringWriter writer(buffer, json::kPlannedLevels);
  document->Accept(writer);

  const char* headers[] = {kJsonHeader};
  httpPost(nullptr, (address + "/set_interface_filters").c_str(), headers, 1, buffer.GetString(),
           -1);
  return true;
}

json::DocumentPtr Agent::getRemote(const std::string& path) {
  const std::string address = serverAddress();
  if (address.empty()) return nullptr;
  const std::string body = "{ \"Path\": \"" + jsonEscaped(path) + "\"}";
  const char* headers[] = {kJsonHeader};
  const auto response = httpPost(nullptr, (address + "/get").c_str(), headers, 1, body.c_str(), -1);
  if (response->httpCode != 200) return nullptr;
  json::DocumentPtr document = json::makeDocument(0, 1024);
  document->Parse(response->body);
  if (document->HasParseError()) return nullptr;
  return document;
}

void Agent::getPlugins(std::vector<PluginInfo>& out) const {
  namespace fs = std::filesystem;
  Config& config = Config::instance();
  for (const auto& directory : config.pluginDirectories()) {
    std::error_code error;
    if (!fs::is_directory(directory, error)) continue;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
      const fs::path& file = it->path();
      if (file.extension() != ".dylib") continue;
      PluginInfo info{file.filename().string(), "N/A", false};
      if (const json::Value* entry = config.findPlugin(info.name.c_str())) {
        const json::Value* descr = json::FindMember(*entry, "descr");
        if (descr && descr->IsString())
          info.descr.assign(descr->GetString(), descr->GetStringLength());
        info.enabled = truthOf(json::FindMember(*entry, "enabled"));
      }
      out.push_back(std::move(info));
    }
  }
}

void Agent::setPlugins(const std::vector<PluginInfo>& plugins) {
  Config& config = Config::instance();
  auto& alloc = config.allocator();
  json::Value list(rapidjson::kArrayType);
  for (const auto& plugin : plugins) {
    json::Value element(rapidjson::kObjectType);
    element.AddMember("name", json::MakeString(plugin.name, alloc), alloc);
    element.AddMember("descr", json::MakeString(plugin.descr, alloc), alloc);
    element.AddMember("enabled", json::Value(plugin.enabled), alloc);
    list.PushBack(element, alloc);
  }
  config.getOrCreate({"plugins"}) = list;
  config.save();
}

const char* Agent::modeName(int mode) {
  switch (mode) {
    case kModeMaster: return "Master";
    case kModeSlave: return "Slave";
    case kModeHybrid: return "Hybrid";
    default: return "?";
  }
}

void Agent::getInterfaceAddresses(std::vector<AddressPair>& out) const {
  interfaceAddresses(hardwareIds_, out);
}

void Agent::interfaceAddresses(const std::vector<std::string>& hardwareIds,
                               std::vector<AddressPair>& out) {
  if (hardwareIds.size() == 1 && hardwareIds.front() == kAllInterfaces) return;
  const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
  for (const auto& id : hardwareIds) {
    const QString wanted = QString::fromStdString(id);
    for (const auto& iface : interfaces) {
      const auto flags = iface.flags();
      if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack)) continue;
      if (iface.hardwareAddress() != wanted) continue;
      for (const auto& entry : iface.addressEntries()) {
        if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol) continue;
        out.emplace_back(entry.ip().toString().toStdString(),
                         entry.netmask().toString().toStdString());
        break;
      }
    }
  }
}

bool Agent::initEngine(bool master) {
  std::vector<AddressPair> addresses;
  getInterfaceAddresses(addresses);
  for (const auto& [ip, netmask] : addresses) QXEN_AddInterfaceFilter(ip.c_str(), netmask.c_str());
  const int flags = QXEN_FLAG_RUN | (master ? QXEN_FLAG_MASTER : 0);
  return QXEN_Initialize(-1, nullptr, flags) == 0;
}

void Agent::uninitEngine() { QXEN_Uninitialize(); }

// The engine process's probe of its parent: the id narrowed to a pid and
// probed as it is. Without "--apid" that is 0, our own process group, which
// is always there: such an engine runs until it is ended from outside. (The
// watchdog keeps its own stricter probe, EngineProcess::isAlive.) A parent
// that is dead but not yet reaped counts as gone.
bool Agent::isProcessAlive(int64_t pid) {
  return EngineProcess::signalReaches(static_cast<pid_t>(pid));
}

}  // namespace orv
