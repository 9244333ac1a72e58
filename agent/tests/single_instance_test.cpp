#include "AgentMemory.h"
#include "MainWindow.h"
#include "QSingletonApp.h"
#include "agent_test_env.h"
#include "qt_test_app.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {

const char kRoleVariable[] = "ORV_SINGLETON_ROLE";
const char kKeyVariable[] = "ORV_SINGLETON_KEY";
const char kWebApp[] = "http://198.18.0.2:8080";

// Each test uses its own key: ctest runs cases side by side.
QString uniqueKey(const char* what) {
  return QString("orvane_agent_singleton_test_%1_%2").arg(what).arg(::getpid());
}

std::unique_ptr<QProcess> startPeer(const char* role, const QString& key) {
  auto peer = std::make_unique<QProcess>();
  peer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  orv::testing::startProcess(*peer, QCoreApplication::applicationFilePath(),
                             {"--gtest_filter=SingleInstancePeer.Run"},
                             {{kRoleVariable, role}, {kKeyVariable, key}});
  return peer;
}

bool readUntil(QProcess* p, const QByteArray& line, QByteArray* seen, int timeoutMs) {
  return orv::testing::waitFor(
      [&] {
        *seen += p->readAllStandardOutput();
        return seen->contains(line);
      },
      timeoutMs);
}

}  // namespace

// One of the two processes of HandOverBetweenTwoProcesses.
TEST(SingleInstancePeer, Run) {
  const QByteArray role = qgetenv(kRoleVariable);
  if (role.isEmpty()) GTEST_SKIP() << "started by SingleInstance.HandOverBetweenTwoProcesses";
  orv::testing::app();
  QSingletonApp guard(QString::fromLocal8Bit(qgetenv(kKeyVariable)));
  if (role == "second") {
    ASSERT_FALSE(guard.isFirstInstance());
    EXPECT_EQ(handOverToFirstInstance(guard), 0);
    return;
  }
  ASSERT_TRUE(guard.isFirstInstance());
  // A tray agent attached to a server, as the first agent would be.
  orv::testing::UrlCatcher browser;
  orv::testing::useConfig(R"({"mode":2,"server":{"ip":"198.18.0.1"}})");
  orv::MainWindow window;
  orv::testing::announce("_orvane_peer", "peer.local", "198.18.0.2", 8080);
  ASSERT_TRUE(
      orv::testing::waitFor([&] { return browser.urls.size() == 1; }, 5000));  // first attachment
  guard.setCallback(orv::onInstanceMessage);
  std::printf("listening\n");
  std::fflush(stdout);
  ASSERT_TRUE(orv::testing::waitFor([&] { return browser.urls.size() == 2; }, 20000));
  std::printf("opened %s\n", qPrintable(browser.urls.last()));
  std::fflush(stdout);
  orv::testing::flushDeferredDeletes();
}

TEST(SingleInstance, HandOverBetweenTwoProcesses) {
  orv::testing::app();
  const QString key = uniqueKey("handover");
  const std::unique_ptr<QProcess> first = startPeer("first", key);
  QByteArray firstOutput;
  // The first agent's start-up alone takes some seconds (the splash's
  // passes); the bound catches a hang.
  ASSERT_TRUE(readUntil(first.get(), "listening\n", &firstOutput, 60000));

  QElapsedTimer clock;
  clock.start();
  const std::unique_ptr<QProcess> second = startPeer("second", key);
  ASSERT_TRUE(second->state() == QProcess::NotRunning || second->waitForFinished(20000));
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_GE(clock.elapsed(), 1000);  // it waits 1 s before it exits

  ASSERT_TRUE(readUntil(first.get(), QByteArray("opened ") + kWebApp, &firstOutput, 10000))
      << firstOutput.constData();
  ASSERT_TRUE(first->state() == QProcess::NotRunning || first->waitForFinished(10000));
  EXPECT_EQ(first->exitCode(), 0);
}

// The first agent, attached to a server, serves what later ones send: the
// integer 0 opens the web application; any other request, or one too short,
// opens nothing.
TEST(SingleInstance, RequestsThatAreNotOpenWebAppAreIgnored) {
  orv::testing::app();
  orv::testing::UrlCatcher browser;
  orv::testing::useConfig(R"({"mode":3,"server":{"ip":"198.18.0.1"}})");  // no start-up task
  orv::MainWindow window;
  // An address of its own: the web application opens once per address and
  // process, and other cases open 198.18.0.2.
  orv::testing::announce("_orvane_requests", "requests.local", "198.18.0.4", 8080);
  ASSERT_TRUE(
      orv::testing::waitFor([&] { return browser.urls.size() == 1; }, 5000));  // first attachment

  const QString key = uniqueKey("requests");
  QSingletonApp first(key);
  ASSERT_TRUE(first.isFirstInstance());
  int served = 0;
  first.setCallback([&](const QByteArray& message) {
    orv::onInstanceMessage(message);
    ++served;
  });

  struct Case {
    QByteArray bytes;
    bool opens;
  } cases[] = {{makeInstanceRequest(1), false},
               {QByteArray("\0\0", 2), false},
               {makeInstanceRequest(kRequestOpenWebApp), true}};
  for (const auto& c : cases) {
    const int urlsBefore = browser.urls.size();
    const int servedBefore = served;
    QSingletonApp second(key);
    ASSERT_FALSE(second.isFirstInstance());
    ASSERT_TRUE(second.send(c.bytes));
    ASSERT_TRUE(orv::testing::waitFor([&] { return served > servedBefore; }, 5000));
    EXPECT_EQ(browser.urls.size() - urlsBefore, c.opens ? 1 : 0) << c.bytes.toHex().constData();
  }
  EXPECT_EQ(browser.urls.last(), "http://198.18.0.4:8080");
  orv::testing::flushDeferredDeletes();
}

// Connections are not kept: one that delivers its request is closed at
// once, one that sends nothing is closed after a short while.
TEST(SingleInstance, ConnectionsAreClosedAfterTheRequestOrAShortWhile) {
  orv::testing::app();
  const QString key = uniqueKey("idle");
  QSingletonApp first(key);
  ASSERT_TRUE(first.isFirstInstance());
  QList<QByteArray> received;
  first.setCallback([&](const QByteArray& message) { received << message; });

  const QByteArray path = QSingletonApp::socketPath(key).toLocal8Bit();
  auto connectRaw = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.constData());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  // True once the peer has closed its end.
  auto closedByPeer = [](int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  };

  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(connectRaw());
  const int requester = connectRaw();
  const QByteArray request = makeInstanceRequest(kRequestOpenWebApp) + "more";
  ASSERT_EQ(::send(requester, request.constData(), static_cast<size_t>(request.size()), 0),
            request.size());

  EXPECT_TRUE(orv::testing::waitFor([&] { return closedByPeer(requester); }, 5000));
  ASSERT_EQ(received.size(), 1);
  EXPECT_EQ(received.first(), makeInstanceRequest(kRequestOpenWebApp));  // the four bytes
  EXPECT_TRUE(orv::testing::waitFor(
      [&] {
        for (int fd : idle)
          if (!closedByPeer(fd)) return false;
        return true;
      },
      10000));
  EXPECT_EQ(received.size(), 1);  // nothing from the silent ones
  for (int fd : idle) ::close(fd);
  ::close(requester);

  QSingletonApp second(key);  // and the guard still answers
  EXPECT_FALSE(second.isFirstInstance());
}

TEST(SingleInstance, StaleSocketOfACrashedAgentIsReplaced) {
  orv::testing::app();
  const QString key = uniqueKey("stale");
  const QByteArray path = QSingletonApp::socketPath(key).toLocal8Bit();
  ASSERT_FALSE(path.isEmpty());
  // What a crashed agent leaves: a bound socket file nobody listens on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.constData());
  ::unlink(path.constData());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  QSingletonApp first(key);
  EXPECT_TRUE(first.isFirstInstance());
  QSingletonApp second(key);
  EXPECT_FALSE(second.isFirstInstance());  // the guard works again
}

TEST(SingleInstance, SocketLivesInAFolderOnlyThisUserCanEnter) {
  orv::testing::app();
  const QString key = uniqueKey("private");
  QSingletonApp first(key);
  ASSERT_TRUE(first.isFirstInstance());
  const QByteArray path = QSingletonApp::socketPath(key).toLocal8Bit();
  const QByteArray folder = path.left(path.lastIndexOf('/'));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.constData(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(::lstat(path.constData(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(AgentMemory, CreatedZeroedSharedAndUpdated) {
  orv::testing::app();
  AgentMemory owner;
  EXPECT_EQ(AgentMemory::instance(), &owner);
  ASSERT_TRUE(owner.open(true)) << owner.errorString().toStdString();
  SharedRecord record = owner.read();
  EXPECT_EQ(record.values[0], 0);
  EXPECT_EQ(record.values[3], 0);
  owner.update([](void* data) { static_cast<SharedRecord*>(data)->values[2] = 7; });

  AgentMemory reader;
  ASSERT_TRUE(reader.open(false));
  EXPECT_EQ(reader.read().values[2], 7);
}
