/*
 * Tests the engine's C entry points: filters and flags given before or at start appear in
 * "@config", "@server_info" reports an address and port, a second start and unknown requests fail,
 * and text that is not UTF-8 is replaced. The helper get wraps QXEN_Get, checks the reported
 * length against the string, parses the JSON and releases the buffer. TearDown stops the engine
 * after each test.
 */
#include "QuorvexEngine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

nlohmann::json get(const char* request) {
  char* text = nullptr;
  int length = -1;
  EXPECT_EQ(QXEN_Get(request, &text, &length), 0) << request;
  // No text means QXEN_Get already failed its check; JSON null is returned rather than parsing a
  // null pointer.
  if (!text) return nullptr;
  EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
  auto json = nlohmann::json::parse(text);
  QXEN_ReleaseJsonString(text);
  return json;
}

class EngineStandIn : public ::testing::Test {
 protected:
  void TearDown() override { QXEN_Uninitialize(); }
};

TEST_F(EngineStandIn, KeepsFiltersAndFlagsItWasGiven) {
  EXPECT_EQ(QXEN_AddInterfaceFilter("198.18.0.1", "255.255.255.0"), 0);
  EXPECT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN | QXEN_FLAG_MASTER), 0);
  const auto config = get("@config");
  EXPECT_EQ(config["running"], true);
  EXPECT_EQ(config["flags"], 3);
  EXPECT_EQ(config["interface_filters"],
            nlohmann::json::parse(R"([{"ip":"198.18.0.1","netmask":"255.255.255.0"}])"));
  const auto info = get("@server_info");
  EXPECT_EQ(info["ip"], "198.18.0.1");
  EXPECT_GT(info["port"].get<int>(), 0);
}

TEST_F(EngineStandIn, ServerInfoWithoutFiltersNamesSomeIpv4Address) {
  ASSERT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
  const auto info = get("@server_info");
  ASSERT_TRUE(info["ip"].is_string());
  EXPECT_FALSE(info["ip"].get<std::string>().empty());
  EXPECT_GT(info["port"].get<int>(), 0);
}

// No QXEN_Initialize here: "@server_info" answers without a started engine.
TEST_F(EngineStandIn, ServesOnPort8080UnlessTold) {
  // Keeps the caller's value so it can be set back after the test.
  const std::string chosen = std::getenv("ORV_ENGINE_PORT") ? std::getenv("ORV_ENGINE_PORT") : "";
  ::unsetenv("ORV_ENGINE_PORT");
  EXPECT_EQ(get("@server_info")["port"], 8080);
  ::setenv("ORV_ENGINE_PORT", "not a port", 1);
  // A value that is not a number falls back to 8080, the same as an unset one.
  EXPECT_EQ(get("@server_info")["port"], 8080);
  ::setenv("ORV_ENGINE_PORT", chosen.c_str(), 1);
}

TEST_F(EngineStandIn, RefusesSecondStartAndUnknownRequests) {
  ASSERT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
  EXPECT_NE(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
  // A non-null marker, so the test can see that a failing QXEN_Get sets the text back to null; the
  // length pointer may be null.
  char* text = reinterpret_cast<char*>(1);
  EXPECT_NE(QXEN_Get("@nothing", &text, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_NE(QXEN_Get(nullptr, &text, nullptr), 0);
  EXPECT_EQ(QXEN_Uninitialize(), 0);
  // After the stop, "@config" still answers and reports that the engine is not running.
  EXPECT_EQ(get("@config")["running"], false);
}

// A text that is not UTF-8 comes back with replacement characters; nothing
// is thrown out of the C entries.
TEST_F(EngineStandIn, TextThatIsNotUtf8IsReplaced) {
  ASSERT_EQ(QXEN_AddInterfaceFilter("198.18.0.\xff", "255.255.255.\xfe"), 0);
  const std::string ip = "198.18.0.\xef\xbf\xbd";
  EXPECT_EQ(get("@server_info")["ip"], ip);
  EXPECT_EQ(get("@config")["interface_filters"],
            nlohmann::json::array({{{"ip", ip}, {"netmask", "255.255.255.\xef\xbf\xbd"}}}));
}

}  // namespace
