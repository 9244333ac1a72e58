#include "Agent.h"
#include "AgentBrowser.h"
#include "Config.h"
#include "MainWindow.h"
#include "QSingletonApp.h"
#include "Resources.h"
#include "agent_test_env.h"
#include "log_lines.h"
#include "qt_test_app.h"

#include "orv/testing/files.h"
#include "orv/testing/loopback_listener.h"
#include "orv/testing/processes.h"

#include "platform/bundle.h"
#include "rvlog/captured_system_log.h"

#include <QAction>
#include <QImage>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using orv::Agent;
using orv::MainWindow;
using orv::testing::announce;
using orv::testing::useConfig;
using orv::testing::withdraw;

namespace {

// Waits for a balloon; the bound only catches one that never comes (a
// killed engine's comes after the watchdog's next 3 s check).
bool balloonBecomes(MainWindow::Tray* tray, const QString& title, const QString& text) {
  return orv::testing::waitFor([&] { return tray->lastBalloon() == qMakePair(title, text); },
                               20000);
}

using orv::testing::commandLine;

// Engine children of this process: ORVANE_Agent --server 1 --apid <our pid>.
std::set<pid_t> engineChildren() {
  const std::vector<pid_t> found = orv::testing::processesWhoseCommandLineHolds(
      std::string("--apid") + '\0' + std::to_string(::getpid()) + '\0');
  return {found.begin(), found.end()};
}

// Kills the engine child (one of engineChildren()) and waits for the tray to
// start another (the watchdog checks every 3 s; the bound, 20 s, only
// catches a restart that never comes); the engine children then, empty when
// no new one came.
std::set<pid_t> killAndAwaitRestart(const std::set<pid_t>& children) {
  ::kill(*children.begin(), SIGKILL);
  std::set<pid_t> next;
  const bool restarted = orv::testing::waitFor(
      [&] {
        next = engineChildren();
        return !next.empty() && next != children;
      },
      20000);
  return restarted ? next : std::set<pid_t>();
}

// The engine child is the real agent executable.
#define REQUIRE_AGENT_EXECUTABLE()                                                                \
  do {                                                                                            \
    if (!std::getenv("ORV_AGENT_EXE")) GTEST_SKIP() << "needs ORV_AGENT_EXE (run through ctest)"; \
  } while (0)

// A tray agent as the tests run it: its log captured, the browser replaced,
// and after the case (also one that failed) the window gone and no engine
// child of this process left running. The web application opens once per
// address and process, so the cases that open it use addresses of their own.
class Tray : public ::testing::Test {
 protected:
  // Builds the window, which runs the start-up task of the configured mode.
  MainWindow::Tray* startTray() {
    window_.emplace();
    return window_->tray();
  }
  MainWindow& window() { return *window_; }
  void masterTalksToItsEngine(const std::string& settings);

  void TearDown() override {
    window_.reset();
    for (pid_t pid : engineChildren()) ::kill(pid, SIGKILL);
    orv::testing::flushDeferredDeletes();
  }

  QApplication& app_ = orv::testing::app();
  orv::testing::CapturedSystemLog log;
  orv::testing::UrlCatcher browser;

 private:
  std::optional<MainWindow> window_;
};

}  // namespace

TEST_F(Tray, SlaveStartUpAttachmentBalloonsAndWebApp) {
  useConfig(R"({"mode":2,"server":{"ip":"198.18.0.1"}})");

  const auto started = std::chrono::steady_clock::now();
  MainWindow::Tray* tray = startTray();  // the splash's start-up: Slave finds nothing
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3900));
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(MainWindow::instance(), &window());
  EXPECT_TRUE(
      balloonBecomes(tray, "Server Not Found", "Could not find ORVANE server in the network"));

  tray->slotUpdatePopupMenu();
  EXPECT_EQ(tray->titleAction()->text(), "ORVANE - No Server Running");
  EXPECT_FALSE(tray->openWebAppAction()->isEnabled());
  EXPECT_FALSE(tray->startLocalServerAction()->isVisible());  // not a Hybrid agent
  EXPECT_EQ(tray->menu()->title(), "App");

  // Detached: a second agent's request, a click on a balloon or the menu
  // entry open nothing.
  orv::onInstanceMessage(makeInstanceRequest(kRequestOpenWebApp));
  tray->messageClicked();
  tray->showWebApp();
  orv::testing::waitFor([] { return false; }, 200);
  EXPECT_TRUE(browser.urls.isEmpty()) << browser.urls.join(' ').toStdString();

  // First attachment: balloon, menu entry, and the browser opens the web app.
  announce("_orvane_peer", "peer.local", "198.18.0.2", 8080, {"master:1"});
  EXPECT_TRUE(balloonBecomes(tray, "Server Found", "Attached to 198.18.0.2:8080"));
  EXPECT_TRUE(tray->openWebAppAction()->isEnabled());
  EXPECT_EQ(browser.urls, QStringList{"http://198.18.0.2:8080"});
  tray->slotUpdatePopupMenu();
  EXPECT_EQ(tray->titleAction()->text(), "ORVANE - Server on peer.local");

  withdraw("_orvane_peer");
  EXPECT_TRUE(balloonBecomes(tray, "Server Lost", "Detached from 198.18.0.2:8080"));
  EXPECT_FALSE(tray->openWebAppAction()->isEnabled());

  // The same server returns: a balloon, but the browser is not opened again.
  announce("_orvane_peer", "peer.local", "198.18.0.2", 8080);
  EXPECT_TRUE(balloonBecomes(tray, "Server Found", "Attached to 198.18.0.2:8080"));
  EXPECT_EQ(browser.urls.size(), 1);

  // Another address opens it.
  withdraw("_orvane_peer");
  EXPECT_TRUE(balloonBecomes(tray, "Server Lost", "Detached from 198.18.0.2:8080"));
  announce("_orvane_other", "other.local", "198.18.0.3", 8081);
  EXPECT_TRUE(balloonBecomes(tray, "Server Found", "Attached to 198.18.0.3:8081"));
  EXPECT_EQ(browser.urls, (QStringList{"http://198.18.0.2:8080", "http://198.18.0.3:8081"}));

  // A second agent's request, and a click on a balloon, open it too.
  orv::onInstanceMessage(makeInstanceRequest(kRequestOpenWebApp));
  orv::onInstanceMessage(makeInstanceRequest(1));
  orv::onInstanceMessage(QByteArray("\0\0", 2));
  tray->messageClicked();
  EXPECT_EQ(browser.urls.size(), 4);
  EXPECT_EQ(browser.urls.last(), "http://198.18.0.3:8081");

  tray->showDocumentation();
  ASSERT_EQ(browser.urls.size(), 5);
  EXPECT_TRUE(browser.urls.last().startsWith("https://"));
  EXPECT_TRUE(browser.urls.last().endsWith(
      "/uploads/assets/Installers/ORVANE/2.0/ORVANE_User_Manual_2.0.pdf"));

  // Mode requests: a box for a change, none for the running mode.
  QString boxTitle, boxText;
  auto answerBox = [&] {
    QTimer::singleShot(200, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        boxTitle = box->windowTitle();
        boxText = box->text();
        box->accept();
      }
    });
  };
  answerBox();
  tray->slotModeMaster();
  EXPECT_EQ(boxTitle, "Mode Changed");
  EXPECT_EQ(boxText, "Mode will be set to \"Master\" next time this Agent starts");
  EXPECT_EQ(orv::Config::instance().getInt({"mode"}, 0), 1);
  EXPECT_EQ(Agent::instance().mode(), 2);  // the running mode stays
  boxTitle.clear();
  tray->slotModeSlave();  // the running mode: nothing written, no box
  orv::testing::waitFor([] { return false; }, 300);
  EXPECT_TRUE(boxTitle.isEmpty());

  // Closing the main window only hides it.
  window().show();
  window().close();
  EXPECT_FALSE(window().isVisible());
}

TEST_F(Tray, DyingEngineIsRestartedOnceThenGivenUp) {
  REQUIRE_AGENT_EXECUTABLE();
  useConfig(R"({"mode":2,"server":{"ip":"198.18.0.1"}})");
  MainWindow::Tray* tray = startTray();

  tray->startLocalServer();
  std::set<pid_t> first;
  ASSERT_TRUE(orv::testing::waitFor([&] { return !(first = engineChildren()).empty(); }, 5000));
  EXPECT_TRUE(log.contains("Engine process has started\n"));

  // Killed from outside: the watchdog notices within 3 s and the tray restarts it.
  const std::set<pid_t> second = killAndAwaitRestart(first);
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(log.contains("Engine process died\n"));
  EXPECT_EQ(orv::testing::priorityOf(log, "Trying to restart Engine process...\n"), 6);

  // Dies again well within 30 000 ms: given up.
  ::kill(*second.begin(), SIGKILL);
  EXPECT_TRUE(balloonBecomes(tray, "Local Server Died",
                             "No further attempts to revive local server as it crashes rapidly"));
  EXPECT_EQ(
      orv::testing::priorityOf(log, "Engine Process dies rapidly. No further attempt to restart\n"),
      3);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(engineChildren().empty());
}

TEST_F(Tray, HybridOffersALocalServerUntilOneWasStarted) {
  REQUIRE_AGENT_EXECUTABLE();
  useConfig(R"({"mode":4,"server":{"ip":"198.18.0.1"}})");
  // Hybrid with a server already announced: no local engine at start-up.
  std::thread early([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // As soon as the agent browses (a slow start-up is no reason to give up).
    orv::testing::eventually([] { return Agent::instance().browserListener() != nullptr; });
    if (auto listener = Agent::instance().browserListener())
      listener->resolved(1, "_orvane_remote", "_http._tcp.", "remote.local", "198.18.0.6", 8080,
                         {});
  });
  MainWindow::Tray* tray = startTray();
  early.join();
  EXPECT_TRUE(engineChildren().empty());
  EXPECT_TRUE(Agent::instance().canStartLocalServer());
  tray->slotUpdatePopupMenu();
  EXPECT_TRUE(tray->startLocalServerAction()->isVisible());

  tray->startLocalServer();
  EXPECT_FALSE(Agent::instance().canStartLocalServer());
  tray->slotUpdatePopupMenu();
  EXPECT_FALSE(tray->startLocalServerAction()->isVisible());
  // A second start while that engine runs is refused at once.
  EXPECT_FALSE(Agent::instance().startEngineProcess(false));

  // The local engine dies: a Hybrid agent restarts it without the master
  // flag, and still offers no further local server.
  const std::set<pid_t> first = engineChildren();
  ASSERT_EQ(first.size(), 1u);
  const std::set<pid_t> second = killAndAwaitRestart(first);
  ASSERT_FALSE(second.empty());
  const std::string restarted = commandLine(*second.begin());
  EXPECT_NE(restarted.find(std::string("--server") + '\0' + "1" + '\0' + "--apid"),
            std::string::npos);
  EXPECT_EQ(restarted.find("--master"), std::string::npos);
  EXPECT_FALSE(Agent::instance().canStartLocalServer());
  tray->slotUpdatePopupMenu();
  EXPECT_FALSE(tray->startLocalServerAction()->isVisible());
}

TEST(AboutBox, RendersPictureAndVersion) {
  orv::testing::app();
  const char* exe = std::getenv("ORV_AGENT_EXE");
  if (exe == nullptr) GTEST_SKIP() << "needs ORV_AGENT_EXE (run through ctest)";
  orv::platform::overrideExecutablePath(std::optional<std::string>(exe));
  orv::initAgentResources();
  ASSERT_FALSE(Agent::instance().splashPixmap().isNull());

  MainWindow::About about;
  EXPECT_EQ(about.windowTitle(), "About");
  EXPECT_EQ(about.size(), QSize(600, 250));
  about.show();
  const QImage shot = about.grab().toImage();
  about.close();
  const QByteArray dir = qgetenv("ORV_SCREENSHOT_DIR");
  if (!dir.isEmpty()) shot.save(QString::fromLocal8Bit(dir) + "/about.png");

  int light = 0;
  for (int y = 250 - 38; y < 250 - 20; ++y)
    for (int x = 400; x < 593; ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.red() > 180 && c.green() > 180 && c.blue() > 180) ++light;
    }
  EXPECT_GT(light, 20);  // "Version 1.0.0 b1", right-aligned
  // No status line under it.
  int status = 0;
  for (int y = 250 - 15; y < 250; ++y)
    for (int x = 7; x < 300; ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.red() > 180 && c.green() > 180 && c.blue() > 180) ++status;
    }
  EXPECT_EQ(status, 0);
  // The picture: the dark background of the splash at the top left.
  const QColor corner = shot.pixelColor(5, 5);
  EXPECT_LT(corner.red(), 60);
  EXPECT_LT(corner.blue(), 90);
}

TEST_F(Tray, MasterStartsItsEngineAndAttachesOnlyItsOwnServer) {
  REQUIRE_AGENT_EXECUTABLE();
  useConfig(R"({"mode":1,"server":{"ip":"198.18.0.1"}})");
  MainWindow::Tray* tray = startTray();
  EXPECT_EQ(orv::testing::priorityOf(
                log, "Starting ORVANE Engine process as agent mode has been set to \"Master\"\n"),
            6);
  std::set<pid_t> first = engineChildren();
  ASSERT_EQ(first.size(), 1u);
  const std::string masterArgs = std::string("--server") + '\0' + "1" + '\0' + "--apid";
  EXPECT_NE(commandLine(*first.begin()).find(masterArgs), std::string::npos);
  EXPECT_NE(commandLine(*first.begin()).find(std::string("--master") + '\0' + "1" + '\0'),
            std::string::npos);
  EXPECT_FALSE(Agent::instance().canStartLocalServer());

  // Another machine's server is recorded but not attached.
  announce("_orvane_peer", "peer.local", "198.18.0.2", 8080, {"master:1"});
  orv::testing::waitFor([] { return false; }, 300);
  EXPECT_TRUE(Agent::instance().serverAddress().empty());
  EXPECT_TRUE(log.contains("Ignored ORVANE at 198.18.0.2:8080 because we are the master\n"));
  EXPECT_TRUE(browser.urls.isEmpty());
  // Our own is.
  announce("_orvane_own", "own.local", "198.18.0.1", 8080, {"master:1"});
  EXPECT_TRUE(balloonBecomes(tray, "Server Found", "Attached to 198.18.0.1:8080"));
  EXPECT_EQ(browser.urls, QStringList{"http://198.18.0.1:8080"});

  // A restart passes the master flag again.
  const std::set<pid_t> second = killAndAwaitRestart(first);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(commandLine(*second.begin()).find(std::string("--master") + '\0' + "1" + '\0'),
            std::string::npos);
}

// A Master agent with `settings` in "config.json", as its engine child reads
// them too: the agent attaches to its own engine and its "/get" is answered.
void Tray::masterTalksToItsEngine(const std::string& settings) {
  useConfig(settings);
  // The engine child reads the settings where the agent keeps them.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  orv::testing::writeFile(orv::testing::settingsFolderIn(home) + "/config.json", settings);
  // The engine child serves on a port known here.
  const unsigned short port = orv::testing::closedLoopbackPort();
  struct EnginePort {
    explicit EnginePort(unsigned short port) {
      if (const char* was = std::getenv("ORV_ENGINE_PORT")) before = was;
      ::setenv("ORV_ENGINE_PORT", std::to_string(port).c_str(), 1);
    }
    ~EnginePort() { ::setenv("ORV_ENGINE_PORT", before.c_str(), 1); }
    std::string before = "0";
  } enginePort(port);

  MainWindow::Tray* tray = startTray();
  ASSERT_EQ(engineChildren().size(), 1u);
  announce("_orvane_own", "own.local", "127.0.0.1", port, {"master:1"});
  const QString address = "127.0.0.1:" + QString::number(port);
  EXPECT_TRUE(balloonBecomes(tray, "Server Found", "Attached to " + address));
  // The child may still be starting: its answers come within a few seconds.
  orv::json::DocumentPtr state;
  EXPECT_TRUE(orv::testing::waitFor(
      [&] { return (state = Agent::instance().getRemote("$")) != nullptr; }, 20000))
      << "no answer 200 to \"/get\" from the agent's own engine";
  if (state) {
    EXPECT_TRUE(orv::json::GetBool(orv::json::Member(*state, "running")));
  }
}

// A credential changed in "config.json": the Master agent's own engine takes
// the one the agent sends.
TEST_F(Tray, MasterTalksToItsEngineWithTheConfiguredCredential) {
  REQUIRE_AGENT_EXECUTABLE();
  masterTalksToItsEngine(R"({"mode":1,"server":{"ip":"127.0.0.1","credential":"alice:secret"}})");
}

// One too long for a request head: both send and take the default one.
TEST_F(Tray, MasterTalksToItsEngineWhenTheCredentialIsTooLong) {
  REQUIRE_AGENT_EXECUTABLE();
  masterTalksToItsEngine(R"({"mode":1,"server":{"ip":"127.0.0.1","credential":"alice:)" +
                         std::string(100000, 's') + R"("}})");
  EXPECT_TRUE(log.contains("is longer than 4096 bytes; using the default credential"));
}

// The DNS-SD poll thread and the watchdog outlive the tray (they run until
// the process ends): a tray that is gone must hear nothing more.
TEST_F(Tray, LeavesTheAgentsListenersWhenDestroyed) {
  useConfig(R"({"mode":3,"server":{"ip":"198.18.0.1"}})");  // no start-up task
  { MainWindow window; }
  orv::testing::flushDeferredDeletes();

  struct Recorder : Agent::Listener {
    void attached(const std::string& address) override { seen.push_back("attached " + address); }
    void detached(const std::string& address) override { seen.push_back("detached " + address); }
    void error(const std::string& text) override { seen.push_back("error " + text); }
    std::vector<std::string> seen;
  } recorder;
  Agent::instance().addListener(&recorder);
  announce("_orvane_after", "after.local", "198.18.0.2", 8080);
  withdraw("_orvane_after");
  Agent::instance().removeListener(&recorder);
  announce("_orvane_later", "later.local", "198.18.0.3", 8080);
  EXPECT_EQ(recorder.seen,
            (std::vector<std::string>{"attached 198.18.0.2:8080", "detached 198.18.0.2:8080"}));
}

TEST_F(Tray, MenuEntriesTooltipAndQuit) {
  useConfig(R"({"mode":3,"server":{"ip":"198.18.0.1"}})");  // no start-up task
  MainWindow::Tray* tray = startTray();
  // No tray host under the offscreen platform: said in the log.
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    EXPECT_EQ(orv::testing::priorityOf(log, "No system tray is available"), 4);

  struct Entry {
    const char* text;  // "" for a separator
    bool enabled;
    bool visible;
  };
  const std::vector<Entry> expected = {
      {"Title", false, true},
      {"", true, true},
      {"Open &Web App", false, true},
      {"Start Local Server", true, false},  // only a Hybrid agent without a local engine
      {"&Settings...", true, true},
      {"", true, true},
      {"&User Manual", true, true},
      {"&About", true, true},
      {"&Quit", true, true},
  };
  const QList<QAction*> actions = tray->menu()->actions();
  ASSERT_EQ(actions.size(), static_cast<int>(expected.size()));
  for (int i = 0; i < actions.size(); ++i) {
    const Entry& e = expected[static_cast<size_t>(i)];
    EXPECT_EQ(actions[i]->isSeparator(), e.text[0] == '\0') << i;
    if (!actions[i]->isSeparator()) {
      EXPECT_EQ(actions[i]->text(), e.text) << i;
    }
    EXPECT_EQ(actions[i]->isVisible(), e.visible) << i;
    // Qt reports a hidden action as disabled; shown again it is enabled.
    if (e.visible) {
      EXPECT_EQ(actions[i]->isEnabled(), e.enabled) << i;
    }
  }

  auto* icon = window().findChild<QSystemTrayIcon*>();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->contextMenu(), tray->menu());
  EXPECT_EQ(icon->toolTip(), "ORVANE " + orv::appVersionText());
  EXPECT_TRUE(icon->isVisible());
  ASSERT_FALSE(window().menuBar()->actions().isEmpty());
  EXPECT_EQ(window().menuBar()->actions().first()->menu(), tray->menu());

  // "&Quit" ends the event loop with 0.
  QTimer::singleShot(0, [&] { actions.last()->trigger(); });
  EXPECT_EQ(app_.exec(), 0);
}

// The splash's own event loop serves the single-instance channel: a second
// agent's request that arrives during the start-up opens the web app too.
TEST_F(Tray, RequestDuringStartUpIsServedAtOnce) {
  useConfig(R"({"mode":2,"server":{"ip":"198.18.0.1"}})");
  std::thread early([] {
    orv::testing::eventually([] { return Agent::instance().browserListener() != nullptr; });
    if (auto listener = Agent::instance().browserListener())
      listener->resolved(1, "_orvane_peer", "_http._tcp.", "peer.local", "198.18.0.5", 8080, {});
  });
  bool constructed = false;
  bool firedDuringStartUp = false;
  int urlsBefore = -1;
  // The request comes once the first attachment has opened the web app,
  // whenever that is; the splash is still up then (attached early, a Slave
  // keeps it until its fifth pass).
  QTimer request;
  QObject::connect(&request, &QTimer::timeout, [&] {
    if (browser.urls.isEmpty()) return;
    request.stop();
    firedDuringStartUp = !constructed;
    urlsBefore = browser.urls.size();
    orv::onInstanceMessage(makeInstanceRequest(kRequestOpenWebApp));
  });
  request.start(20);
  startTray();  // Slave: attached early, the splash stays up about 5 s
  constructed = true;
  early.join();
  ASSERT_TRUE(firedDuringStartUp);
  EXPECT_EQ(urlsBefore, 1);  // the first attachment
  EXPECT_EQ(browser.urls, (QStringList{"http://198.18.0.5:8080", "http://198.18.0.5:8080"}));
}
