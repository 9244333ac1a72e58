// The tray agent against the tests' real avahi-daemon. A binary of its own:
// it holds the lock that keeps the engine tests, which announce engine
// servers, from running meanwhile.
#include "Agent.h"
#include "MainWindow.h"
#include "agent_test_env.h"
#include "qt_test_app.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <string>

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

}  // namespace
