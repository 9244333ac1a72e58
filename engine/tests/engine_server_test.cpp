// The engine stand-in as an engine server: its HTTP requests over a real
// loopback connection and its DNS-SD announcement as avahi-browse sees it.
#include "QuorvexEngine.h"

#include "orv/testing/command.h"
#include "orv/testing/engine_state.h"
#include "orv/testing/files.h"
#include "orv/testing/raw_http.h"
#include "test_support.h"  // private_avahi, from the DNS-SD client's tests

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orv::testing;

// base64("kiln:drop")
constexpr char kGoodAuth[] = "Authorization: Basic a2lsbjpkcm9w\r\n";

using orv::testing::engineConfig;
using orv::testing::engineGet;
using orv::testing::enginePort;

std::string post(const std::string& path, const std::string& body,
                 const std::string& auth = kGoodAuth) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + auth +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class EngineServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
    port_ = enginePort();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { QXEN_Uninitialize(); }
  int port_ = 0;
};

TEST_F(EngineServer, AnswersItsRequests) {
  const std::string filters = R"([{"Ip":"198.18.0.1","Mask":"255.255.255.0"}])";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"web page", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"whole state", post("/get", R"({ "Path": "$"})"), 200},
      {"other path", post("/get", R"({ "Path": "$.devices"})"), 404},
      {"no credential", post("/get", R"({ "Path": "$"})", ""), 401},
      {"wrong credential",
       post("/get", R"({ "Path": "$"})", "Authorization: Basic a2lsbjp3ZXQ=\r\n"), 401},
      {"filters, wrong credential",
       post("/set_interface_filters", filters, "Authorization: Bearer x\r\n"), 401},
      {"not JSON", post("/get", "Path=$"), 400},
      {"no Path", post("/get", R"({"path":"$"})"), 400},
      {"filters not an array", post("/set_interface_filters", R"({"Ip":"1.2.3.4"})"), 400},
      {"filter without Mask", post("/set_interface_filters", R"([{"Ip":"1.2.3.4"}])"), 400},
      {"GET of a request", "GET /get HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"unknown path", post("/nothing", "{}"), 404},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"body too large", "POST /get HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n", 413},
      {"chunked body", "POST /get HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"headers too large", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    const RawReply reply = roundTrip(port_, c.request);
    EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.head;
    if (c.status == 401) {
      EXPECT_NE(reply.head.find("WWW-Authenticate: Basic"), std::string::npos) << c.what;
    }
  }
  std::string manyHeaders = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 40; ++i) manyHeaders += "X-" + std::to_string(i) + ": y\r\n";
  EXPECT_EQ(roundTrip(port_, manyHeaders + "\r\n").status, 400) << "too many header lines";
}

TEST_F(EngineServer, WholeStateAndStoredFilters) {
  const RawReply state = roundTrip(port_, post("/get", R"({ "Path": "$"})"));
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(nlohmann::json::parse(state.body), engineConfig());
  EXPECT_EQ(nlohmann::json::parse(state.body)["running"], true);

  const std::string filters =
      R"([{"Ip":"198.18.0.1","Mask":"255.255.255.0"},{"Ip":"10.0.0.1","Mask":"255.0.0.0"}])";
  ASSERT_EQ(roundTrip(port_, post("/set_interface_filters", filters)).status, 200);
  EXPECT_EQ(engineConfig()["interface_filters"], nlohmann::json::parse(R"([
      {"ip":"198.18.0.1","netmask":"255.255.255.0"},{"ip":"10.0.0.1","netmask":"255.0.0.0"}])"));
  ASSERT_EQ(roundTrip(port_, post("/set_interface_filters", "[]")).status, 200);
  EXPECT_EQ(engineConfig()["interface_filters"], nlohmann::json::array());

  const RawReply page = roundTrip(port_, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(page.head.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(page.body.find("<html>"), std::string::npos);
}

TEST_F(EngineServer, BodyMayFollowTheHeadSeparately) {
  const std::string body = R"({ "Path": "$"})";
  // As libcurl sends a larger body: the head first, the body after "100 Continue".
  const std::string request =
      "POST /get HTTP/1.1\r\n" + std::string(kGoodAuth) +
      "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  Connection connection(port_);
  ASSERT_TRUE(connection.connected());
  connection.send(request);
  EXPECT_EQ(connection.readSome(), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.send(body);
  const std::string rest = connection.readAll();
  EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << rest;
}

TEST_F(EngineServer, CredentialFromTheEnvironment) {
  ::setenv("ORV_ENGINE_CREDENTIAL", "a:b", 1);
  const std::string body = R"({ "Path": "$"})";
  EXPECT_EQ(roundTrip(port_, post("/get", body, "Authorization: basic YTpi\r\n")).status,
            200);  // base64("a:b")
  EXPECT_EQ(roundTrip(port_, post("/get", body)).status, 401);
  ::unsetenv("ORV_ENGINE_CREDENTIAL");
  EXPECT_EQ(roundTrip(port_, post("/get", body)).status, 200);
}

// The agent's client sends the credential of its settings: the engine takes
// the same one, read at its start; the environment still overrides it.
TEST(EngineCredential, FromTheAgentsSettings) {
  const TempHome home("orv_engine_credential_");
  const std::string settings =
      home.str() + "/Library/Application Support/Brindle Technologies/orvane/config.json";
  writeFile(settings, R"({"mode":1,"server":{"credential":"alice:secret"}})");
  const std::string body = R"({ "Path": "$"})";
  // base64("alice:secret"), base64("a:b")
  const std::string alice = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n";
  const std::string ab = "Authorization: Basic YTpi\r\n";

  struct Stop {
    ~Stop() { QXEN_Uninitialize(); }
  } stop;
  ASSERT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
  int port = enginePort();
  EXPECT_EQ(roundTrip(port, post("/get", body, alice)).status, 200);
  EXPECT_EQ(roundTrip(port, post("/set_interface_filters", "[]", alice)).status, 200);
  EXPECT_EQ(roundTrip(port, post("/get", body)).status, 401) << "the default no longer";
  ::setenv("ORV_ENGINE_CREDENTIAL", "a:b", 1);
  EXPECT_EQ(roundTrip(port, post("/get", body, ab)).status, 200);
  EXPECT_EQ(roundTrip(port, post("/get", body, alice)).status, 401);
  ::unsetenv("ORV_ENGINE_CREDENTIAL");
  // Read at the start, as the agent reads its settings: a change counts
  // from the next start.
  writeFile(settings, R"({"server":{"ip":"10.0.0.1"}})");
  EXPECT_EQ(roundTrip(port, post("/get", body, alice)).status, 200);
  ASSERT_EQ(QXEN_Uninitialize(), 0);
  ASSERT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
  port = enginePort();
  EXPECT_EQ(roundTrip(port, post("/get", body)).status, 200);
  EXPECT_EQ(roundTrip(port, post("/get", body, alice)).status, 401);
}

TEST_F(EngineServer, SilentPeersAreBounded) {
  // Every connection the server takes stays silent; one more is closed at once.
  std::vector<Connection> silent;
  for (int i = 0; i < 16; ++i) silent.emplace_back(port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Connection extra(port_);
  EXPECT_EQ(extra.readSome(30s), "") << "closed without a reply";
  // A silent peer is dropped when its time is up.
  EXPECT_TRUE(silent.front().closedByPeer(30s));
  silent.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(roundTrip(port_, "GET / HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(EngineServer, SilentConnectionsDoNotLockOutAClient) {
  // Far more silent peers than the server keeps open: each newcomer makes
  // room by closing the oldest silent one, so a client is still served.
  std::vector<Connection> silent;
  for (int i = 0; i < 300; ++i) silent.emplace_back(port_);
  EXPECT_EQ(roundTrip(port_, post("/get", R"({ "Path": "$"})")).status, 200);
  silent.clear();

  // A silent peer has a short time (2 s) to send its request head: closed
  // well before the 10 s every connection gets.
  Connection late(port_);
  EXPECT_TRUE(late.closedByPeer(8s));
}

TEST_F(EngineServer, StopsServingWhenUninitialized) {
  ASSERT_EQ(roundTrip(port_, "GET / HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(QXEN_Uninitialize(), 0);
  EXPECT_EQ(roundTrip(port_, "GET / HTTP/1.1\r\n\r\n").status, 0);
}

TEST(EngineServerPort, TakenPortFailsTheStart) {
  // The port of a running engine cannot serve a second one.
  ASSERT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
  const int port = enginePort();
  QXEN_Uninitialize();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const std::string text = std::to_string(port);
  ::setenv("ORV_ENGINE_PORT", text.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_NE(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
  // It names the port and how to choose another.
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("cannot serve on port " + text + ": "), std::string::npos) << said;
  EXPECT_NE(said.find("set ORV_ENGINE_PORT to another port"), std::string::npos) << said;
  EXPECT_EQ(engineConfig()["running"], false);
  ::close(fd);
  EXPECT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
  EXPECT_EQ(engineGet("@server_info")["port"], port);
  QXEN_Uninitialize();
  ::setenv("ORV_ENGINE_PORT", "0", 1);
}

// ---- DNS-SD announcement ---------------------------------------------------

// The resolved IPv4 line of avahi-browse for our engine (its name ends with
// our process id and port), or empty; asked of `daemon` when given.
std::string findAnnouncement(int port, const private_avahi* daemon = nullptr) {
  const std::string suffix = "_" + std::to_string(::getpid()) + "_" + std::to_string(port) + ";";
  const std::string browse =
      "timeout 10 avahi-browse -r -p -t -k _ravenna._sub._http._tcp 2>/dev/null";
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::istringstream lines(commandOutput(daemon ? daemon->with_bus(browse) : browse));
    for (std::string l; std::getline(lines, l);) {
      if (l.rfind("=;", 0) == 0 && l.find(";IPv4;_orvane") != std::string::npos &&
          l.find(suffix) != std::string::npos)
        return l;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return {};
}

TEST(EngineAnnouncement, SeenByAvahiBrowseWithAndWithoutMaster) {
  if (!std::getenv("ORV_AVAHI")) GTEST_SKIP() << "needs the tests' avahi-daemon (ORV_AVAHI)";
  ::setenv("ORV_ENGINE_ANNOUNCE", "1", 1);
  for (const bool master : {false, true}) {
    ASSERT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN | (master ? QXEN_FLAG_MASTER : 0)), 0);
    const int port = enginePort();
    const std::string line = findAnnouncement(port);
    ASSERT_FALSE(line.empty()) << "master " << master;
    EXPECT_NE(line.find(";_http._tcp;local;"), std::string::npos) << line;
    EXPECT_NE(line.find(";" + std::to_string(port) + ";"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"master:") != std::string::npos, master) << line;
    EXPECT_EQ(QXEN_Uninitialize(), 0);
    // Withdrawn with the engine.
    bool gone = false;
    for (int attempt = 0; attempt < 20 && !gone; ++attempt) {
      const std::string out =
          commandOutput("timeout 10 avahi-browse -p -t -k _ravenna._sub._http._tcp 2>/dev/null");
      gone = out.find("_" + std::to_string(::getpid()) + "_" + std::to_string(port)) ==
             std::string::npos;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(gone) << "master " << master;
  }
}

TEST(EngineAnnouncement, WithoutADaemonTheEngineSaysWhyAndServesAnyway) {
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string savedBus = bus ? bus : "";
  ::setenv("ORV_ENGINE_ANNOUNCE", "1", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orv-engine-no-bus", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("QuorvexEngine stand-in: not announced by DNS-SD: no DNS-SD daemon runs "
                      "(kDNSServiceErr_ServiceNotRunning, -65563): start avahi-daemon\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(engineConfig()["running"], true);
  EXPECT_EQ(QXEN_Uninitialize(), 0);
  ::setenv("ORV_ENGINE_ANNOUNCE", "0", 1);
  if (savedBus.empty())
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  else
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedBus.c_str(), 1);
}

// avahi-daemon alive but answering nothing (stopped, stuck, still
// starting): the start is held once, for the DNS-SD layer's bound, not for
// D-Bus's 25 s twice over, and the line names the daemon that is silent.
// Once it answers again, or once it is restarted as the line advises, the
// engine is announced without a restart of its own. (One daemon per
// process: libdbus reads the system bus's address once.)
void announcedOnceTheSilentDaemonAnswers(bool restart) {
  private_avahi daemon(private_avahi::peer);
  ASSERT_TRUE(daemon.ready());
  daemon.use();
  ASSERT_TRUE(daemon.pause());
  ::setenv("ORV_ENGINE_ANNOUNCE", "1", 1);
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
  const auto held = std::chrono::steady_clock::now() - start;
  std::string said = testing::internal::GetCapturedStderr();
  // Hang catcher; D-Bus alone waits 25 s per call.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(held).count(), 22);
  EXPECT_NE(said.find("QuorvexEngine stand-in: not announced by DNS-SD: avahi-daemon runs but "
                      "does not answer (kDNSServiceErr_Timeout, -65568): it is stopped, stuck or "
                      "still starting; restart avahi-daemon if it stays so; announced once it "
                      "answers\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(engineConfig()["running"], true);

  // A browse on the daemon's bus then sees the engine.
  testing::internal::CaptureStderr();
  const bool answers = restart ? daemon.start_daemon() : (daemon.resume(), true);
  EXPECT_TRUE(answers);
  EXPECT_FALSE(findAnnouncement(enginePort(), &daemon).empty());
  EXPECT_EQ(QXEN_Uninitialize(), 0);
  said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("QuorvexEngine stand-in: announced by DNS-SD now that the daemon answers\n"),
            std::string::npos)
      << said;
  ::setenv("ORV_ENGINE_ANNOUNCE", "0", 1);
}

TEST(EngineAnnouncementPeer, BesideADaemonThatDoesNotAnswerTheStartGoesOnAndAnnouncesLater) {
  if (!std::getenv("ORV_AVAHI")) GTEST_SKIP() << "needs the tests' avahi-daemon (ORV_AVAHI)";
  announcedOnceTheSilentDaemonAnswers(/*restart=*/false);
}

TEST(EngineAnnouncementPeer, BesideADaemonThatDoesNotAnswerTheEngineIsAnnouncedOnceItIsRestarted) {
  if (!std::getenv("ORV_AVAHI")) GTEST_SKIP() << "needs the tests' avahi-daemon (ORV_AVAHI)";
  announcedOnceTheSilentDaemonAnswers(/*restart=*/true);
}

}  // namespace
