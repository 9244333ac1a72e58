// The agent's engine child, start-up by mode and DNS-SD attachment.
#include "Agent.h"
#include "AgentBrowser.h"
#include "AgentSettings.h"
#include "Config.h"
#include "QBRSplashWindow.h"
#include "QuorvexEngine.h"
#include "Resources.h"
#include "StartupTask.h"

#include "orv/json/document.h"
#include "platform/bundle.h"
#include "rvlog/rvlog.h"
#include "zeroconf/client.h"
#include "zeroconf/daemon.h"

#include <QCoreApplication>
#include <QStringList>

#include <boost/make_shared.hpp>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>

namespace orv {

// ---- engine child ----------------------------------------------------------

bool Agent::startEngineProcess(bool master) {
  std::lock_guard<std::mutex> lock(mutex_);
  QStringList arguments{"--server", "1", "--apid", QString::number(::getpid())};
  if (master)
    arguments << "--master"
              << "1";
  const auto exe = platform::executablePath();
  const QString program =
      exe ? QString::fromStdString(*exe) : QCoreApplication::applicationFilePath();
  return engine_->start(program, arguments) == EngineProcess::StartResult::Started;
}

bool Agent::canStartLocalServer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_ == kModeHybrid && !engine_->hasWatchdog();
}

void Agent::engineDied() {
  notifyListeners([](Listener* listener) { listener->engineDied(); });
}

// ---- start-up --------------------------------------------------------------

namespace {

// The tray then only says that no server was found; whoever started the
// agent learns here why, and what to do, from the browse's own error.
void reportNoDiscovery(int error) {
  std::string why = zeroconf::daemon_problem(error);
  if (why.empty()) why = "DNS-SD refused the browse (see the log above)";
  if (zeroconf::silent_daemon(error)) why += "; looking once it answers";
  const std::string text = "Cannot look for ORVANE servers: " + why + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  RV_LOG(RV_LOG_ERROR, "%s", text.c_str());
}

}  // namespace

bool Agent::browse() {
  // The browse keeps the client alive; an empty handle means no server is
  // found until a browse starts.
  boost::shared_ptr<zeroconf::client> client(zeroconf::make_bonjour_client(-1));
  browser_ = client->browse("", "_http._tcp", "_ravenna", browserListener_, false);
  return browser_ != nullptr;
}

bool Agent::initialize() {
  browserListener_ = boost::make_shared<BrowserListener>(this);
  // Beside a daemon that does not answer the browse fails after the DNS-SD
  // layer's bounded wait, and the splash goes on; the browse starts once
  // the daemon answers.
  if (!browse()) {
    const int error = zeroconf::last_error();
    reportNoDiscovery(error);
    if (zeroconf::silent_daemon(error)) {
      browseAgain_ = std::make_unique<zeroconf::when_daemon_answers>([this] {
        if (!browse()) return false;
        RV_LOG(RV_LOG_INFO, "DNS-SD answers now: looking for ORVANE servers\n");
        return true;
      });
    }
  }
  QBRSplashWindow::run(nullptr, QSize(600, 250), &splashPixmap_, "Version " + appVersionText(),
                       [this](QBRSplashWindow::IWindow* window) { return initializeTask(window); });
  return false;
}

int Agent::initializeTask(QBRSplashWindow::IWindow* window) {
  StartupContext context;
  context.mode = mode_;
  context.attachedAddress = [this] { return serverAddress(); };
  context.startEngineProcess = [this](bool master) { startEngineProcess(master); };
  context.reportError = [this](const std::string& text) {
    notifyListeners([&](Listener* listener) { listener->error(text); });
  };
  return runStartupTask(window, context);
}

void Agent::releaseBrowser() {
  browseAgain_.reset();
  browser_.reset();
}

std::string Agent::serverAddressFromEngine(bool withPort) {
  char* text = nullptr;
  int length = 0;
  if (QXEN_Get("@server_info", &text, &length) != 0 || text == nullptr) return {};
  std::string result;
  json::Allocator allocator(1024);
  json::Document document(&allocator);
  document.Parse(text, length > 0 ? static_cast<std::size_t>(length) : std::strlen(text));
  if (!document.HasParseError() && document.IsObject()) {
    const json::Value* ip = json::FindMember(document, "ip");
    if (ip != nullptr && ip->IsString()) {
      result.assign(ip->GetString(), ip->GetStringLength());
      const json::Value* port = json::FindMember(document, "port");
      if (withPort && port != nullptr) result += ":" + std::to_string(json::GetInt(*port));
    }
  }
  QXEN_ReleaseJsonString(text);
  return result;
}

// ---- browser listener ------------------------------------------------------

Agent::BrowserListener::BrowserListener(Agent* agent)
    : side_(agent), directory_(side_, findLocalAddress()) {}

std::string Agent::BrowserListener::findLocalAddress() {
  return orv::findLocalAddress(Config::instance().getString({"server", "ip"}, ""),
                               settings::kPublicDnsServer, settings::kPublicDnsPort,
                               settings::kLocalAddressConnectTimeout);
}

void Agent::BrowserListener::resolved(int, const char* name, const char*, const char* host,
                                      const char* ipv4, unsigned short port,
                                      const std::vector<std::string>& txt) {
  directory_.resolved(name, host, ipv4, port, txt);
}

void Agent::BrowserListener::removed(int, const char* name, const char*) {
  directory_.removed(name);
}

}  // namespace orv
