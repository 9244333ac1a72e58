#include "Agent.h"

#include "Config.h"
#include "HttpClient.h"
#include "QuorvexEngine.h"
#include "agent_test_env.h"
#include "orv/testing/engine_state.h"
#include "orv/testing/loopback_listener.h"
#include "platform/settings_file.h"
#include "qt_test_app.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>

namespace {

using orv::Agent;
using Pairs = std::vector<Agent::AddressPair>;

using orv::testing::engineConfig;

bool runsAsRootInTestNetwork() { return ::geteuid() == 0 && std::getenv("ORV_NETNS_LOCAL"); }

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Two interfaces of our own (veth, the kernel may lack dummy) in the test namespace: "up" with two
// IPv4 addresses, "down" with one and never brought up.
class InterfaceFilter : public ::testing::Test {
 protected:
  static constexpr const char* kUpMac = "02:0A:0B:0C:0D:01";
  static constexpr const char* kDownMac = "02:0A:0B:0C:0D:02";

  void SetUp() override {
    if (!runsAsRootInTestNetwork())
      GTEST_SKIP() << "needs root inside the tests' network namespace";
    sh("ip link del orvtest-up 2>/dev/null; ip link del orvtest-down 2>/dev/null");
    ASSERT_TRUE(sh(std::string("ip link add orvtest-up address ") + kUpMac +
                   " type veth peer name orvtest-upp"));
    ASSERT_TRUE(
        sh("ip addr add 192.0.2.10/24 dev orvtest-up && ip addr add 192.0.2.11/25 dev orvtest-up"));
    ASSERT_TRUE(sh("ip link set orvtest-up up && ip link set orvtest-upp up"));
    ASSERT_TRUE(sh(std::string("ip link add orvtest-down address ") + kDownMac +
                   " type veth peer name orvtest-downp"));
    ASSERT_TRUE(sh("ip addr add 192.0.2.20/24 dev orvtest-down"));
  }
  void TearDown() override {
    if (runsAsRootInTestNetwork())
      sh("ip link del orvtest-up 2>/dev/null; ip link del orvtest-down 2>/dev/null");
  }
};

TEST_F(InterfaceFilter, SelectsFirstIpv4AddressOfUpInterfacesByHardwareAddress) {
  const Agent::AddressPair up{"192.0.2.10", "255.255.255.0"};
  struct Case {
    std::vector<std::string> ids;
    Pairs expected;
  };
  const Case cases[] = {
      {{"0"}, {}},                   // all interfaces: no filter at all
      {{"0", kUpMac}, {up}},         // "0" is a shortcut only alone
      {{kUpMac, kUpMac}, {up, up}},  // a repeated id contributes again
      {{kDownMac}, {}},              // down interfaces never count
      {{"02:0a:0b:0c:0d:01"}, {}},   // the text must match exactly
      {{"00:00:00:00:00:00"}, {}},   // loopback is never selected
  };
  for (const auto& c : cases) {
    Pairs out;
    Agent::interfaceAddresses(c.ids, out);
    EXPECT_EQ(out, c.expected) << c.ids.front() << " (" << c.ids.size() << " ids)";
  }
}

TEST(AgentInterfaceFilter, ReadFromTheSettings) {
  orv::testing::AgentHome home;
  struct Case {
    const char* settings;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"({})", {"0"}},
      {R"({"discovery":{"filtering":[]}})", {"0"}},
      {R"({"discovery":{"filtering":[{"hardware_id":"AA"},{"hardware_id":5},"x",{"hardware_id":"BB"}]}})",
       {"AA", "BB"}},
      {R"({"discovery":{"filtering":{"hardware_id":"AA"}}})", {"0"}},
  };
  for (const auto& c : cases) {
    home.writeConfig(c.settings);
    orv::Config::instance().reset();
    orv::Config::instance().load(nullptr);
    EXPECT_EQ(Agent::readInterfaceFilter(), c.expected) << c.settings;
  }
}

TEST(AgentEngine, InitialisesTheEngineWithFlagsAndFilters) {
  orv::testing::AgentHome home;
  orv::Config::instance().load(nullptr);
  Agent& agent = Agent::instance();
  ASSERT_EQ(agent.interfaceFilter(), std::vector<std::string>{"0"});
  for (bool master : {false, true}) {
    ASSERT_TRUE(agent.initEngine(master));
    const auto config = engineConfig();
    EXPECT_EQ(config["flags"], master ? 3 : 1);
    EXPECT_EQ(config["interface_filters"], nlohmann::json::array());
    EXPECT_FALSE(agent.initEngine(master)) << "the engine refuses a second start";
    agent.uninitEngine();
    EXPECT_EQ(engineConfig()["running"], false);
  }
}

TEST(AgentEngine, ProcessLivenessProbe) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  // Not reaped yet: it still takes signal 0, but it is gone.
  while (true) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    if (info.si_pid == zombie) break;
  }

  struct Case {
    int64_t pid;
    bool alive;
  };
  // The engine process probes the id it was given as it is: 0 (no parent id
  // given) and negative ids address process groups, which are there.
  const Case cases[] = {
      {::getpid(), true},
      {0, true},   // our own process group
      {-1, true},  // every process we may signal
      {-static_cast<int64_t>(::getpgrp()), true},
      {child, false},                           // reaped: gone
      {zombie, false},                          // dead, not yet reaped
      {(int64_t(1) << 32) + ::getpid(), true},  // narrowed to a pid: ours
  };
  for (const auto& c : cases) EXPECT_EQ(Agent::isProcessAlive(c.pid), c.alive) << c.pid;
  ::waitpid(zombie, nullptr, 0);
}

TEST(AgentSettings, ModeAndServerAddressAreWrittenOnlyWhenChanged) {
  orv::testing::AgentHome home;
  orv::Config::instance().load(nullptr);
  Agent& agent = Agent::instance();
  const int running = agent.mode();
  const int other = running == orv::kModeSlave ? orv::kModeMaster : orv::kModeSlave;

  EXPECT_FALSE(agent.setMode(running));
  EXPECT_FALSE(orv::fileExists(home.configFile().c_str()));
  EXPECT_TRUE(agent.setMode(other));
  EXPECT_EQ(orv::Config::instance().getInt({"mode"}, 0), other);
  // The running mode never changes; setting it again is no change.
  EXPECT_EQ(agent.mode(), running);
  EXPECT_FALSE(agent.setMode(running));
  EXPECT_EQ(orv::Config::instance().getInt({"mode"}, 0), other);

  EXPECT_FALSE(agent.setServerIp(""));
  EXPECT_TRUE(agent.setServerIp("10.9.8.7"));
  EXPECT_FALSE(agent.setServerIp("10.9.8.7"));
  EXPECT_NE(orv::testing::readFile(home.configFile()).find(R"("server":{"ip":"10.9.8.7"})"),
            std::string::npos);

  EXPECT_STREQ(Agent::modeName(1), "Master");
  EXPECT_STREQ(Agent::modeName(2), "Slave");
  EXPECT_STREQ(Agent::modeName(4), "Hybrid");
  EXPECT_STREQ(Agent::modeName(3), "?");
}

TEST(AgentSettings, PluginsAreListedFromTheFoldersWithTheirSettings) {
  orv::testing::AgentHome home;
  home.writeConfig(
      R"({"plugins":[{"name":"libkeyStrand.dylib","descr":"Keystrand devices proxy","enabled":1},)"
      R"({"name":"libheraldscan.dylib","descr":7,"enabled":"yes"}]})");
  const orv::testing::TempDir bundle("orv_bundle_");
  const std::string contents = bundle.str() + "/ORVANE.app/Contents/";
  QDir().mkpath(QString::fromStdString(contents + "PlugIns/plugins"));
  orv::platform::overrideExecutablePath(
      std::optional<std::string>(contents + "MacOS/ORVANE_Agent"));
  orv::Config::instance().load(nullptr);

  for (const char* file :
       {"libkeyStrand.dylib", "libheraldscan.dylib", "readme.txt", "libx.dylib.bak"})
    std::ofstream(home.base() + "/plugins/" + file) << "x";
  std::ofstream(contents + "PlugIns/plugins/libkeyStrand.dylib") << "x";

  std::vector<orv::PluginInfo> plugins;
  Agent::instance().getPlugins(plugins);
  std::map<std::string, std::vector<std::pair<std::string, bool>>> seen;
  for (const auto& p : plugins) seen[p.name].push_back({p.descr, p.enabled});
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen["libkeyStrand.dylib"],
            (std::vector<std::pair<std::string, bool>>{{"Keystrand devices proxy", true},
                                                       {"Keystrand devices proxy", true}}));
  EXPECT_EQ(seen["libheraldscan.dylib"],
            (std::vector<std::pair<std::string, bool>>{{"N/A", false}}));

  Agent::instance().setPlugins({{"libb.dylib", "B", true}, {"liba.dylib", "A", false}});
  EXPECT_NE(orv::testing::readFile(home.configFile())
                .find(R"("plugins":[{"name":"libb.dylib","descr":"B","enabled":true},)"
                      R"({"name":"liba.dylib","descr":"A","enabled":false}])"),
            std::string::npos);
}

// The executable in its engine modes, as real processes.
class EngineModes : public ::testing::Test {
 protected:
  void start(QProcess& process, const QStringList& arguments,
             std::map<QString, QString> environment = {}) {
    environment["HOME"] = QString::fromStdString(home.home());
    orv::testing::startProcess(process, qEnvironmentVariable("ORV_AGENT_EXE"), arguments,
                               environment);
    ASSERT_TRUE(process.waitForStarted());
  }
  orv::testing::AgentHome home;
};

// The parent is probed every 10 s; the bound below only catches an engine
// that never ends (an engine ending under ASan may take a while).
TEST_F(EngineModes, EngineProcessEndsOnceItsParentIsGone) {
  QProcess parent;
  parent.start("sleep", {"600"});
  ASSERT_TRUE(parent.waitForStarted());

  QProcess engine;
  start(engine, {"--server", "1", "--apid", QString::number(parent.processId())});
  EXPECT_FALSE(engine.waitForFinished(1500)) << "the engine ended while its parent lived";

  parent.kill();
  ASSERT_TRUE(parent.waitForFinished());
  ASSERT_TRUE(engine.waitForFinished(60000));
  EXPECT_EQ(engine.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(engine.exitCode(), 0);
  EXPECT_TRUE(engine.readAllStandardError().contains("QuorvexEngine stand-in: running"));
}

// Without "--apid" the parent id is 0, whose probe always succeeds: the
// engine process runs until it is ended from outside.
TEST_F(EngineModes, EngineProcessWithoutParentIdRunsUntilEndedFromOutside) {
  QProcess engine;
  start(engine, {"--server", "1"});
  QByteArray err;
  // Up to a minute: an engine under ASan starts slowly on a busy machine.
  for (int i = 0; i < 600 && !err.contains("QuorvexEngine stand-in: running"); ++i) {
    engine.waitForReadyRead(100);
    err += engine.readAllStandardError();
  }
  ASSERT_TRUE(err.contains("QuorvexEngine stand-in: running")) << err.toStdString();
  // The first probe comes at once: an engine that took the id for a gone
  // parent would have ended by now.
  EXPECT_FALSE(engine.waitForFinished(1500)) << "the engine ended without being told";
  engine.terminate();
  ASSERT_TRUE(engine.waitForFinished(30000));
  // Loading the settings prints the bundle's resource folder, as it is, with
  // no line end (the bundle contents keep their trailing slash).
  const std::string executable =
      QFileInfo(qEnvironmentVariable("ORV_AGENT_EXE")).canonicalFilePath().toStdString();
  const std::string contents = executable.substr(0, executable.find("MacOS"));
  EXPECT_EQ(engine.readAllStandardOutput().toStdString(), contents + "/Resources/vusk");
}

TEST_F(EngineModes, EngineServerRunsUntilEndedFromOutside) {
  struct Case {
    QStringList arguments;
    const char* banner;
  };
  const Case cases[] = {
      {{"--serverd", "1"}, "QuorvexEngine stand-in: running, serving"},
      {{"--serverd", "1", "--master", "1"}, "QuorvexEngine stand-in: running as master"},
  };
  for (const auto& c : cases) {
    QProcess server;
    start(server, c.arguments);
    QByteArray err;
    // Up to a minute: an engine under ASan starts slowly on a busy machine.
    for (int i = 0; i < 600 && !err.contains(c.banner); ++i) {
      server.waitForReadyRead(100);
      err += server.readAllStandardError();
    }
    EXPECT_TRUE(err.contains(c.banner)) << err.toStdString();
    EXPECT_EQ(server.state(), QProcess::Running);
    server.terminate();
    ASSERT_TRUE(server.waitForFinished(30000));
  }
}

// Whatever shape "config.json" has, the engine modes start (a FIFO at its
// name holds nothing up) and the engine takes the credential the agent sends
// for the same file: beyond the bounds both run on the default one, and the
// engine says so in one line that never holds the credential.
TEST_F(EngineModes, EveryShapeOfTheSettingsStartsAndTakesWhatTheAgentSends) {
  const std::string alice = R"({"mode":1,"server":{"credential":"alice:secret"}})";
  const std::string tooLong =
      R"({"mode":1,"server":{"credential":"alice:)" + std::string(100000, 's') + R"("}})";
  const QStringList foreground = {"--serverd", "1", "--master", "1"};
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: a FIFO
    QStringList arguments;
    const char* said;  // the engine's line, or none
  };
  const Case cases[] = {
      {"FIFO", std::nullopt, foreground, "could not be read (not a regular file)"},
      {"FIFO, engine process",
       std::nullopt,
       {"--server", "1"},
       "could not be read (not a regular file)"},
      {"5 MB", alice + std::string(5000000, ' '), foreground,
       "could not be read (larger than 4194304 bytes)"},
      {"credential too long", tooLong, foreground, "is longer than 4096 bytes"},
      {"sound", alice, foreground, nullptr},
  };
  const char* banner = "QuorvexEngine stand-in: running";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(home.configFile());
    std::filesystem::create_directories(home.base());
    if (c.file)
      home.writeConfig(*c.file);
    else
      ASSERT_EQ(::mkfifo(home.configFile().c_str(), 0600), 0);
    const unsigned short port = orv::testing::closedLoopbackPort();
    QProcess engine;
    start(engine, c.arguments, {{"ORV_ENGINE_PORT", QString::number(port)}});
    QByteArray err;
    // Up to a minute: an engine under ASan starts slowly on a busy machine.
    for (int i = 0; i < 600 && !err.contains(banner); ++i) {
      engine.waitForReadyRead(100);
      err += engine.readAllStandardError();
    }
    const bool started = err.contains(banner);
    EXPECT_TRUE(started) << "not started: " << err.left(2000).toStdString();
    if (started) {
      if (c.said) EXPECT_EQ(err.count(c.said), 1) << err.toStdString();
      EXPECT_FALSE(err.contains("alice:s")) << err.left(2000).toStdString();
      // The agent's client, from the same file.
      orv::Config::instance().reset();
      orv::Config::instance().load(nullptr);
      const char* headers[] = {"Content-Type: application/json"};
      const std::string url = "127.0.0.1:" + std::to_string(port) + "/get";
      const auto response =
          orv::httpPost(nullptr, url.c_str(), headers, 1, R"({ "Path": "$"})", -1);
      EXPECT_EQ(response->httpCode, 200) << response->error;
    }
    engine.terminate();
    if (!engine.waitForFinished(30000)) {
      engine.kill();
      engine.waitForFinished(5000);
    }
  }
}

// An engine that cannot serve: the foreground server says why and fails, so
// a script or a supervisor sees it; the engine process keeps status 0.
TEST_F(EngineModes, AnEngineServerThatCannotServeFails) {
  orv::testing::LoopbackListener taken;
  const QString port = QString::number(taken.port());
  struct Case {
    QStringList arguments;
    int status;
  };
  const Case cases[] = {
      {{"--serverd", "1"}, 1},
      {{"--serverd", "1", "--master", "1"}, 1},
      {{"--server", "1"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    QProcess engine;
    start(engine, c.arguments, {{"ORV_ENGINE_PORT", port}});
    ASSERT_TRUE(engine.waitForFinished(30000));
    EXPECT_EQ(engine.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(engine.exitCode(), c.status);
    const QByteArray err = engine.readAllStandardError();
    EXPECT_TRUE(err.contains("cannot serve on port " + port.toUtf8() + ": Address already in use"))
        << err.toStdString();
  }
}

}  // namespace
