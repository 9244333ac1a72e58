// The tray agent against the tests' real avahi-daemon. A binary of its own:
// it holds the lock that keeps the engine tests, which announce engine
// servers, from running meanwhile.
#include "Agent.h"
#include "MainWindow.h"
#include "agent_test_env.h"
#include "orv/testing/processes.h"
#include "qt_test_app.h"
#include "test_support.h"  // private_avahi, from the DNS-SD client's tests

#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

using orv::Agent;
using orv::MainWindow;
using orv::testing::useConfig;

namespace {

bool balloonBecomes(MainWindow::Tray* tray, const QString& title, const QString& text) {
  return orv::testing::waitFor([&] { return tray->lastBalloon() == qMakePair(title, text); }, 5000);
}

// The whole road: an engine server announced through the test network's
// avahi-daemon, found by the agent's own DNS-SD browse.
TEST(Tray, AttachesToAServerAnnouncedOnTheNetwork) {
  if (std::getenv("ORV_AVAHI") == nullptr) GTEST_SKIP() << "no avahi-daemon (ORV_AVAHI)";
  orv::testing::app();
  useConfig(R"({"mode":2,"server":{"ip":"198.18.0.1"}})", /*withNetworkDiscovery=*/true);
  orv::testing::UrlCatcher browser;
  const std::string name = "_orvane_tray_" + std::to_string(::getpid());
  QProcess publisher;
  publisher.start("avahi-publish",
                  {"-s", "--subtype", "_ravenna._sub._http._tcp", QString::fromStdString(name),
                   "_http._tcp", "8080", "master:1"});
  ASSERT_TRUE(publisher.waitForStarted(5000));

  MainWindow window;  // browses while the splash is up
  MainWindow::Tray* tray = window.tray();
  ASSERT_TRUE(
      orv::testing::waitFor([&] { return !Agent::instance().serverAddress().empty(); }, 20000));
  const QString address = QString::fromStdString(Agent::instance().serverAddress());
  EXPECT_TRUE(address.endsWith(":8080")) << address.toStdString();
  EXPECT_TRUE(balloonBecomes(tray, "Server Found", "Attached to " + address));
  EXPECT_EQ(browser.urls, QStringList{"http://" + address});

  publisher.terminate();
  publisher.waitForFinished(5000);
  EXPECT_TRUE(
      orv::testing::waitFor([&] { return tray->lastBalloon().first == "Server Lost"; }, 20000));
  EXPECT_TRUE(Agent::instance().serverAddress().empty());
  orv::testing::flushDeferredDeletes();
}

// The engine child of the agent with process id `agent` ("--server 1 --apid
// <agent>"; it runs detached, so not as the agent's child), else 0.
pid_t engineChildOf(qint64 agent) {
  const std::vector<pid_t> found = orv::testing::processesWhoseCommandLineHolds(
      std::string("--server") + '\0' + "1" + '\0' + "--apid" + '\0' + std::to_string(agent) + '\0');
  return found.empty() ? 0 : found.back();
}

// avahi-daemon alive but answering nothing (stopped, stuck, still
// starting): the agent's browse gives up after one bounded wait, says why,
// and its start goes on, so a Hybrid agent starts its own engine.
TEST(TrayAgentPeer, HybridStartsItsOwnEngineBesideADaemonThatDoesNotAnswer) {
  if (std::getenv("ORV_AVAHI") == nullptr) GTEST_SKIP() << "no avahi-daemon (ORV_AVAHI)";
  if (qEnvironmentVariableIsEmpty("ORV_AGENT_EXE"))
    GTEST_SKIP() << "needs ORV_AGENT_EXE (run through ctest)";
  orv::testing::app();
  orv::testing::private_avahi daemon(orv::testing::private_avahi::peer);
  ASSERT_TRUE(daemon.ready());
  daemon.use();  // the agent started below inherits its bus
  ASSERT_TRUE(daemon.pause());

  const orv::testing::AgentProcessHome home("orv_tray_silent_daemon_",
                                            R"({"mode":4,"server":{"ip":"198.18.0.1"}})");
  QProcess agent;
  // Its engine child tries to announce itself too, beside the same daemon.
  orv::testing::startProcess(agent, qEnvironmentVariable("ORV_AGENT_EXE"), {},
                             {{"HOME", QString::fromStdString(home.home())},
                              {"XDG_RUNTIME_DIR", QString::fromStdString(home.runtimeFolder())},
                              {"QT_QPA_PLATFORM", "offscreen"},
                              {"ORV_ENGINE_ANNOUNCE", "1"}});
  ASSERT_TRUE(agent.waitForStarted(5000));

  QByteArray said;
  pid_t engine = 0;
  // Hang catcher: before, the browse and a second probe each waited out
  // D-Bus's 25 s before the splash came up.
  EXPECT_TRUE(orv::testing::waitFor(
      [&] {
        said += agent.readAllStandardError();
        engine = engineChildOf(agent.processId());
        return engine > 0;
      },
      40000))
      << said.constData();
  const QByteArray noAnswer =
      "avahi-daemon runs but does not answer (kDNSServiceErr_Timeout, -65568)";
  EXPECT_TRUE(said.contains("Cannot look for ORVANE servers: " + noAnswer)) << said.constData();
  EXPECT_TRUE(said.contains("restart avahi-daemon if it stays so; looking once it answers\n"))
      << said.constData();
  if (engine > 0) {
    // The engine child (its standard error is the agent's) says it serves
    // unannounced, and why.
    EXPECT_TRUE(orv::testing::waitFor(
        [&] {
          said += agent.readAllStandardError();
          return said.contains("QuorvexEngine stand-in: running");
        },
        40000))
        << said.constData();
    EXPECT_TRUE(said.contains("QuorvexEngine stand-in: not announced by DNS-SD: " + noAnswer))
        << said.constData();
    // Once the daemon answers, the engine child is announced without a
    // restart: a browse on the daemon's bus sees it.
    daemon.resume();
    const std::string engineName = "_" + std::to_string(engine) + "_";
    EXPECT_TRUE(orv::testing::eventually(
        [&] {
          return orv::testing::commandOutput(
                     daemon.with_bus("timeout 10 avahi-browse -p -t -k _ravenna._sub._http._tcp "
                                     "2>/dev/null"))
                     .find(engineName) != std::string::npos;
        },
        std::chrono::seconds(40)));
  }

  agent.kill();
  agent.waitForFinished(5000);
  if (engine > 0) {
    ::kill(engine, SIGTERM);
    if (!orv::testing::eventually([&] { return orv::testing::processGone(engine); },
                                  std::chrono::seconds(10)))
      ::kill(engine, SIGKILL);
    EXPECT_TRUE(orv::testing::eventually([&] { return orv::testing::processGone(engine); }));
  }
}

// A tray agent started beside a daemon that does not answer finds servers
// once it answers, without a restart.
TEST(TrayAgentPeer, FindsServersOnceADaemonThatDidNotAnswerAnswers) {
  if (std::getenv("ORV_AVAHI") == nullptr) GTEST_SKIP() << "no avahi-daemon (ORV_AVAHI)";
  orv::testing::app();
  // Outlives the window: the bus address goes back only once nothing asks.
  orv::testing::private_avahi daemon(orv::testing::private_avahi::peer);
  ASSERT_TRUE(daemon.ready());
  daemon.use();
  ASSERT_TRUE(daemon.pause());
  useConfig(R"({"mode":2,"server":{"ip":"198.18.0.1"}})", /*withNetworkDiscovery=*/true);
  orv::testing::UrlCatcher browser;
  {
    MainWindow window;  // its browse is refused after the DNS-SD layer's bound
    EXPECT_TRUE(Agent::instance().serverAddress().empty());
    daemon.resume();
    const std::string name = "_orvane_tray_late_" + std::to_string(::getpid());
    orv::testing::process publisher(daemon.with_bus(
        orv::testing::publish_args(name, "_http._tcp", 8080, {"_ravenna"}, {"master:1"})));
    EXPECT_TRUE(
        orv::testing::waitFor([&] { return !Agent::instance().serverAddress().empty(); }, 40000));
    publisher.stop();
  }
  orv::testing::flushDeferredDeletes();
}

// An announced engine whose daemon then stops answering still ends soon
// after its parent: the withdrawal does not wait out D-Bus's 25 s.
TEST(TrayAgentPeer, AnAnnouncedEngineEndsSoonAfterItsParentBesideADaemonThatStopsAnswering) {
  if (std::getenv("ORV_AVAHI") == nullptr) GTEST_SKIP() << "no avahi-daemon (ORV_AVAHI)";
  if (qEnvironmentVariableIsEmpty("ORV_AGENT_EXE"))
    GTEST_SKIP() << "needs ORV_AGENT_EXE (run through ctest)";
  orv::testing::app();
  orv::testing::private_avahi daemon(orv::testing::private_avahi::peer);
  ASSERT_TRUE(daemon.ready());
  daemon.use();  // the engine started below inherits its bus

  QProcess parent;
  parent.start("sleep", {"600"});
  ASSERT_TRUE(parent.waitForStarted());
  const orv::testing::AgentProcessHome home("orv_tray_engine_silent_daemon_", "{}");
  QProcess engine;
  orv::testing::startProcess(engine, qEnvironmentVariable("ORV_AGENT_EXE"),
                             {"--server", "1", "--apid", QString::number(parent.processId())},
                             {{"HOME", QString::fromStdString(home.home())},
                              {"XDG_RUNTIME_DIR", QString::fromStdString(home.runtimeFolder())},
                              {"QT_QPA_PLATFORM", "offscreen"},
                              {"ORV_ENGINE_PORT", "0"},
                              {"ORV_ENGINE_ANNOUNCE", "1"}});
  ASSERT_TRUE(engine.waitForStarted(5000));
  const std::string engineName = "_" + std::to_string(engine.processId()) + "_";
  ASSERT_TRUE(orv::testing::eventually(
      [&] {
        return orv::testing::commandOutput(
                   daemon.with_bus(
                       "timeout 10 avahi-browse -p -t -k _ravenna._sub._http._tcp 2>/dev/null"))
                   .find(engineName) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << engine.readAllStandardError().constData();

  ASSERT_TRUE(daemon.pause());
  parent.kill();
  ASSERT_TRUE(parent.waitForFinished());
  const auto gone = std::chrono::steady_clock::now();
  // The parent is probed every 10 s and the withdrawal waits at most 2 s;
  // D-Bus alone would hold it 25 s.
  EXPECT_TRUE(engine.waitForFinished(60000));
  EXPECT_LT(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - gone)
          .count(),
      20);
  if (engine.state() != QProcess::NotRunning) {
    engine.kill();
    engine.waitForFinished(5000);
  }
}

}  // namespace
