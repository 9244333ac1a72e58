#include "agent_test_env.h"
#include "qt_test_app.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace {

const QByteArray kBannerTitle =
    "**                                 Orvane Agent                                **\n";

// The real agent executable as a user starts it: no options, its own home
// and its own runtime folder (so it meets no other agent of this machine).
std::unique_ptr<QProcess> startAgent(const orv::testing::AgentProcessHome& home) {
  auto agent = std::make_unique<QProcess>();
  orv::testing::startProcess(
      *agent, qEnvironmentVariable("ORV_AGENT_EXE"), {},
      {{"HOME", QString::fromStdString(home.home())},
       {"XDG_RUNTIME_DIR", QString::fromStdString(home.runtimeFolder())},
       {"QT_QPA_PLATFORM", "offscreen"},
       // Not the network's engine servers: this test is about the two agents.
       {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orv-no-bus"}});
  return agent;
}

}  // namespace

TEST(TrayAgent, SecondAgentHandsOverAndExits) {
  if (qEnvironmentVariableIsEmpty("ORV_AGENT_EXE"))
    GTEST_SKIP() << "needs ORV_AGENT_EXE (run through ctest)";
  orv::testing::app();
  const orv::testing::AgentProcessHome home("orv_tray_agent_",
                                            R"({"mode":2,"server":{"ip":"198.18.0.1"}})");
  std::unique_ptr<QProcess> first = startAgent(home);
  QByteArray firstOutput;
  ASSERT_TRUE(orv::testing::waitFor(
      [&] {
        firstOutput += first->readAllStandardOutput();
        return firstOutput.contains("\33[0m");
      },
      20000))
      << firstOutput.constData();
  // The banner: six writes, framed lines of 81 characters.
  EXPECT_TRUE(firstOutput.contains("\33[37m\33[1m\n"));
  EXPECT_TRUE(firstOutput.contains(kBannerTitle));
  EXPECT_TRUE(firstOutput.contains(
      "**                         Inner Troubleshooting Logger                        **\n"));
  EXPECT_TRUE(firstOutput.contains(QByteArray(81, '*') + "\n\n\33[0m"));
  EXPECT_EQ(kBannerTitle.size(), 82);

  // No tray host here: the agent says so, on standard error.
  const bool trayHost = QSystemTrayIcon::isSystemTrayAvailable();
  const QByteArray noTray = "No system tray is available";
  QByteArray firstErrors;
  if (!trayHost) {
    EXPECT_TRUE(orv::testing::waitFor(
        [&] {
          firstErrors += first->readAllStandardError();
          return firstErrors.contains(noTray);
        },
        20000));
  }

  // Nor any DNS-SD daemon: it says why no server can be found, and what to do.
  const QByteArray noDiscovery =
      "Cannot look for ORVANE servers: no DNS-SD daemon runs "
      "(kDNSServiceErr_ServiceNotRunning, -65563): start avahi-daemon\n";
  EXPECT_TRUE(orv::testing::waitFor(
      [&] {
        firstErrors += first->readAllStandardError();
        return firstErrors.contains(noDiscovery);
      },
      20000))
      << firstErrors.constData();

  QElapsedTimer clock;
  clock.start();
  std::unique_ptr<QProcess> second = startAgent(home);
  ASSERT_TRUE(second->waitForFinished(20000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_GE(clock.elapsed(), 1000);
  EXPECT_FALSE(second->readAllStandardOutput().contains("Orvane Agent"));  // no banner

  EXPECT_EQ(first->state(), QProcess::Running);
  firstErrors += first->readAllStandardError();
  EXPECT_EQ(firstErrors.count(noTray), trayHost ? 0 : 1);  // once
  first->kill();
  first->waitForFinished(5000);
}
