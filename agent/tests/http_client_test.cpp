// The engine-server HTTP client: httpPost and the agent's two requests,
// against the engine stand-in's server and a recording server on loopback.
#include "Agent.h"
#include "AgentBrowser.h"
#include "Config.h"
#include "HttpClient.h"
#include "QuorvexEngine.h"
#include "agent_test_env.h"

#include "orv/testing/engine_state.h"
#include "orv/testing/json_file.h"
#include "orv/testing/loopback_listener.h"
#include "orv/testing/raw_http.h"
#include "orv/testing/recording_server.h"
#include "platform/settings_file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using orv::Agent;

using orv::testing::bodyOf;
using orv::testing::RecordingServer;

using orv::testing::enginePort;
using orv::testing::okJsonReply;

using orv::testing::engineConfig;

// Settings that name the local address (no probe leaves the host); the agent
// attached to a server through its browser listener, as DNS-SD would.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::testing::useConfig(R"({"server":{"ip":"127.0.0.1"}})");
    listener_ = std::make_unique<Agent::BrowserListener>(&Agent::instance());
  }
  void TearDown() override {
    detach();
    QXEN_Uninitialize();
  }
  void attach(unsigned short port) {
    detach();
    name_ = "_orvane_test_" + std::to_string(port);
    listener_->resolved(1, name_.c_str(), "_http._tcp.", "test.local", "127.0.0.1", port, {});
    ASSERT_EQ(Agent::instance().serverAddress(), "127.0.0.1:" + std::to_string(port));
  }
  void detach() {
    if (!name_.empty()) listener_->removed(1, name_.c_str(), "_http._tcp.");
    name_.clear();
  }
  unsigned short startEngine() {
    EXPECT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
    return static_cast<unsigned short>(enginePort());
  }

  std::unique_ptr<Agent::BrowserListener> listener_;
  std::string name_;
};

TEST_F(HttpClient, PostToTheEngineServer) {
  const unsigned short port = startEngine();
  ASSERT_GT(port, 0);
  const std::string base = "127.0.0.1:" + std::to_string(port);
  const char* headers[] = {"Content-Type: application/json"};
  struct Case {
    const char* what;
    const char* credential;  // null: the built-in one
    const char* body;
    long code;
  };
  const Case cases[] = {
      {"whole state", nullptr, R"({ "Path": "$"})", 200},
      {"unknown path", nullptr, R"({ "Path": "$.nothing"})", 404},
      {"wrong credential", "kiln:wrong", R"({ "Path": "$"})", 401},
      {"configured credential", "kiln:drop", R"({ "Path": "$"})", 200},
  };
  for (const auto& c : cases) {
    auto& config = orv::Config::instance();
    if (c.credential)
      config.setString({"server", "credential"}, c.credential);
    else if (auto* server = config.find({"server"}))
      server->RemoveMember("credential");
    const auto response = orv::httpPost("named", (base + "/get").c_str(), headers, 1, c.body, -1);
    EXPECT_EQ(response->name, "named");
    EXPECT_EQ(response->httpCode, c.code) << c.what;
    EXPECT_TRUE(response->error.empty()) << c.what << ": " << response->error;
    EXPECT_EQ(response->headers.rfind("HTTP/1.1 " + std::to_string(c.code), 0), 0u)
        << response->headers;
    EXPECT_GT(response->totalTime, 0.0);
    if (c.code == 200) {
      EXPECT_EQ(nlohmann::json::parse(response->body)["running"], true) << c.what;
    }
  }

  // Nobody at the address: libcurl's text, code 0.
  QXEN_Uninitialize();
  const auto failed = orv::httpPost(nullptr, (base + "/get").c_str(), headers, 1, "{}", -1);
  EXPECT_TRUE(failed->name.empty());
  EXPECT_EQ(failed->httpCode, 0);
  EXPECT_EQ(failed->totalTime, 0.0);
  EXPECT_FALSE(failed->error.empty());
}

TEST_F(HttpClient, RequestLineHeadersAndBodyAsSent) {
  RecordingServer server(okJsonReply("{}"));
  ASSERT_GT(server.port(), 0);
  const char* headers[] = {"Content-Type: application/json"};
  orv::httpPost(nullptr, (server.address() + "/get").c_str(), headers, 1, "[1, 2]", -1);
  orv::httpPost(nullptr, (server.address() + "/get").c_str(), headers, 1, "[1, 2]", 3);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& request = requests[0];
  EXPECT_EQ(request.rfind("POST /get HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nUser-Agent: " + std::string(curl_version()) + "\r\n"),
            std::string::npos)
      << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nAuthorization: Basic a2lsbjpkcm9w\r\n"), std::string::npos)
      << request;
  EXPECT_EQ(bodyOf(request), "[1, 2]");
  EXPECT_EQ(bodyOf(requests[1]), "[1,");  // an explicit length cuts the body
}

// Whatever shape "config.json" has, the agent's own engine reads it as the
// agent does: it takes the credential the agent's client sends.
TEST(HttpClientCredential, TheAgentsOwnEngineTakesWhatItSends) {
  orv::testing::AgentHome home;
  const std::string alice = R"("server":{"credential":"alice:secret"})";
  const auto credential = [](std::size_t length) {
    return R"("server":{"credential":"alice:)" + std::string(length - 6, 's') + R"("})";
  };
  const std::string cases[] = {
      "{" + alice + "}",
      "{" + alice + R"(,"server":{"credential":"b:2"}})",  // the first one counts
      R"({"server":{"credential":"alice"}})",              // sent as "alice:"
      R"({"server":{"credential":""}})",
      R"({"server":{"credential":"alice:se\u0000cret"}})",
      R"({"plugins":[{"descr":"caf)"
      "\xE9"
      R"("}],)" +
          alice + "}",  // not UTF-8
      "{" + alice + "}" + std::string(1, '\0') + "x",
      "\xEF\xBB\xBF{" + alice + "}",  // the agent reads no byte order mark
      "{" + alice + R"(,"n":1e400})",
      "{" + alice + R"(,"deep":)" + std::string(512, '[') + std::string(512, ']') + "}",
      "[{" + alice + "}]",
      // Beyond the bounds both hold to: both take the default credential.
      "{" + alice + "}" + std::string(5000000, ' '),
      "{" + credential(orv::settings_file::kMaxCredentialBytes + 1) + "}",
      "{" + credential(100000) + "}",
      "{" + credential(orv::settings_file::kMaxCredentialBytes) + "}",
  };
  const char* headers[] = {"Content-Type: application/json"};
  for (const auto& text : cases) {
    home.writeConfig(text);
    orv::Config::instance().reset();
    orv::Config::instance().load(nullptr);
    EXPECT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
    const std::string url = "127.0.0.1:" + std::to_string(enginePort()) + "/get";
    const auto response = orv::httpPost(nullptr, url.c_str(), headers, 1, R"({ "Path": "$"})", -1);
    QXEN_Uninitialize();
    EXPECT_EQ(response->httpCode, 200) << text.substr(0, 80);
  }
}

TEST_F(HttpClient, ServerThatNeverAnswersEndsInTheTimeBound) {
  // Listening but never accepting: the connection is made, no reply comes.
  const orv::testing::LoopbackListener listener;
  const std::string url = listener.address() + "/get";
  const auto response = orv::httpPost(nullptr, url.c_str(), nullptr, 0, "{}", -1);
  EXPECT_EQ(response->httpCode, 0);
  EXPECT_EQ(response->error, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
}

TEST_F(HttpClient, GetRemote) {
  // Detached: no request, null.
  EXPECT_EQ(Agent::instance().getRemote("$"), nullptr);

  const unsigned short port = startEngine();
  attach(port);
  const auto state = Agent::instance().getRemote("$");
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(state->IsObject());
  EXPECT_TRUE(orv::json::GetBool(orv::json::Member(*state, "running")));
  EXPECT_EQ(Agent::instance().getRemote("$.nothing"), nullptr) << "404";
  orv::Config::instance().setString({"server", "credential"}, "kiln:wrong");
  EXPECT_EQ(Agent::instance().getRemote("$"), nullptr) << "401";
  QXEN_Uninitialize();
  EXPECT_EQ(Agent::instance().getRemote("$"), nullptr) << "no server";

  // The body as sent; a quote or backslash in the path stays inside the string.
  struct Case {
    const char* reply;
    const char* path;
    const char* body;
    bool document;
  };
  const Case cases[] = {
      {"{\"a\":1}", "$", R"({ "Path": "$"})", true},
      {"not JSON", "$", R"({ "Path": "$"})", false},
      {"[]", R"(a"b\c)", R"({ "Path": "a\"b\\c"})", true},
  };
  for (const auto& c : cases) {
    RecordingServer server(okJsonReply(c.reply));
    attach(server.port());
    const auto document = Agent::instance().getRemote(c.path);
    EXPECT_EQ(document != nullptr, c.document) << c.reply;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("POST /get HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(bodyOf(requests[0]), c.body);
    EXPECT_TRUE(nlohmann::json::accept(bodyOf(requests[0]))) << bodyOf(requests[0]);
  }
}

TEST_F(HttpClient, SetInterfaceFilters) {
  auto& agent = Agent::instance();
  const std::string configFile = orv::Config::instance().configFile();
  RecordingServer server(okJsonReply("{}"));

  // Changed while detached: written, no request.
  EXPECT_TRUE(agent.setInterfaceFilters({"02:00:00:00:00:99"}));
  EXPECT_EQ(agent.interfaceFilter(), std::vector<std::string>{"02:00:00:00:00:99"});
  // Not const: a missing key reads as null, where a const read aborts.
  auto written = orv::testing::readJsonFile(configFile);
  EXPECT_EQ(written["discovery"]["filtering"],
            nlohmann::json::parse(R"([{"hardware_id":"02:00:00:00:00:99"}])"));

  // The same list again, attached: nothing written, nothing sent.
  attach(server.port());
  std::remove(configFile.c_str());
  EXPECT_FALSE(agent.setInterfaceFilters({"02:00:00:00:00:99"}));
  EXPECT_FALSE(orv::fileExists(configFile.c_str()));
  EXPECT_TRUE(server.requests().empty());

  // All interfaces while attached: an empty array is sent.
  EXPECT_TRUE(agent.setInterfaceFilters({"0"}));
  EXPECT_TRUE(orv::fileExists(configFile.c_str()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /set_interface_filters HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_EQ(bodyOf(requests[0]), "[]");

  // Against the engine: what it stores; a failed transfer still saves.
  detach();
  const unsigned short port = startEngine();
  QXEN_AddInterfaceFilter("198.18.0.1", "255.255.255.0");
  attach(port);
  EXPECT_TRUE(agent.setInterfaceFilters({"0", "0"}));
  EXPECT_EQ(engineConfig()["interface_filters"], nlohmann::json::array());
  QXEN_Uninitialize();
  EXPECT_TRUE(agent.setInterfaceFilters({"0"}));
  EXPECT_EQ(orv::testing::readJsonFile(configFile)["discovery"]["filtering"],
            nlohmann::json::parse(R"([{"hardware_id":"0"}])"));
}

}  // namespace
