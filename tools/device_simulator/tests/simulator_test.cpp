// The device simulator itself: scenario files, served pages, applied
// writes, connect progress and faults.
#include "DeviceSimulator.h"

#include "orv/testing/files.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace devsim;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The whole answer to one request, or the connect error's message.
std::string roundTrip(const DeviceSimulator& device, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address(device.address()), device.port()), ec);
  if (ec) return "connect: " + ec.message();
  asio::write(socket, asio::buffer(request));
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

std::string get(const DeviceSimulator& device, const std::string& page,
                const std::string& lines = "") {
  return roundTrip(
      device, "GET " + page + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + lines + "\r\n");
}

}  // namespace

TEST(Scenario, ParsesPagesLinesAndDirectives) {
  const auto scenario = Scenario::fromText(R"(
# comment
[/config.htm]
A: 1
B:  two words
A: 3
EMPTY:
@connect-status 3, 3,5
@connect-error 1048576
[/statistic.htm]
S: ${ADDRESS}:${PORT}
)");
  ASSERT_EQ(scenario.pages().size(), 2u);
  EXPECT_EQ(scenario.pages()[0].lines,
            (HeaderLines{{"A", "3"}, {"B", "two words"}, {"EMPTY", ""}}));
  EXPECT_EQ(scenario.connectStatus, (std::vector<int>{3, 3, 5}));
  EXPECT_EQ(scenario.connectError, 1048576u);
  auto copy = scenario;
  copy.substitute("10.0.0.9", 8080);
  EXPECT_EQ(copy.get("/statistic.htm", "S"), "10.0.0.9:8080");
  EXPECT_FALSE(copy.get("/statistic.htm", "T"));
}

TEST(Scenario, ReportsMistakesWithTheirLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"A: 1", "<text>:1: parameter line before the first [/page]"},
      {"[/p]\nno colon", "<text>:2: a parameter line reads like NAME: value"},
      {"[config.htm]", "<text>:1: a page reads like [/config.htm]"},
      {"@frobnicate", "<text>:1: unknown directive @frobnicate"},
      {"@connect-status x", "<text>:1: @connect-status takes numbers separated by commas"},
  };
  for (const auto& [text, message] : cases) {
    try {
      Scenario::fromText(text);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(Scenario, IncludesAndOverridesRelativeToTheFile) {
  const orv::testing::TempDir dir("devsim_");
  orv::testing::writeFile(dir.path() / "sub" / "base.scn", "[/config.htm]\nA: base\nB: base\n");
  orv::testing::writeFile(dir.path() / "model.scn",
                          "@include sub/base.scn\n[/config.htm]\nB: model\nC: model\n");
  const auto scenario = Scenario::fromFile((dir.path() / "model.scn").string());
  EXPECT_EQ(scenario.pages()[0].lines,
            (HeaderLines{{"A", "base"}, {"B", "model"}, {"C", "model"}}));
}

TEST(Scenario, SaysWhyAFileCannotBeReadAndWhereTheShippedOnesAre) {
  const orv::testing::TempDir dir("devsim_");
  const std::pair<std::string, int> cases[] = {
      {(dir.path() / "zandrel16.scn").string(), ENOENT},
      {dir.path().string(), EISDIR},
  };
  for (const auto& [path, error] : cases) {
    try {
      Scenario::fromFile(path);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "cannot read scenario file " + path + ": " + std::strerror(error) +
                              " (the shipped scenarios are in " + Scenario::shippedDir() + ")");
    }
  }
}

TEST(Scenario, EveryShippedModelHasItsPages) {
  const char* files[] = {"zandrel16.scn",       "tovrik_net.scn",    "pellimor_jx4.scn",
                         "caddow_io.scn",       "ostrevi_rav.scn",   "yarrowin.scn",
                         "vessmar_ravenna.scn", "ildric_nivaro.scn", "wbx.scn"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    const auto scenario = Scenario::shipped(file);
    for (const char* page : {"/config.htm", "/statistic.htm", "/sessions.htm"})
      EXPECT_NE(scenario.page(page), nullptr) << page;
    EXPECT_TRUE(scenario.get("/config.htm", "CONFIG_PARAM_DEVICE_DEVICE_NAME"));
    EXPECT_TRUE(scenario.get("/config.htm", "CONFIG_PARAM_AUDIO_CLIENT_STREAM_32_ENABLE"));
    EXPECT_TRUE(scenario.get("/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_32_ENABLE"));
    EXPECT_EQ(scenario.get("/statistic.htm", "STATISTIC_PARAM_CURRENT_IP_ADDRESS_PHY1"),
              "${ADDRESS}");
  }
}

TEST(Simulator, ServesPagesAsHeaderLines) {
  DeviceSimulator device(
      Scenario::fromText("[/config.htm]\nNAME: My%20Device\n[/statistic.htm]\nIP: ${ADDRESS}\n"));
  EXPECT_NE(device.port(), 0);
  const std::string config = get(device, "/config.htm");
  EXPECT_EQ(config.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(config.find("\r\nNAME: My%20Device\r\n"), std::string::npos);
  EXPECT_NE(get(device, "/statistic.htm").find("\r\nIP: 127.0.0.1\r\n"), std::string::npos);
  EXPECT_EQ(get(device, "/other.htm").rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);
  const auto requests = device.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].page, "/config.htm");
  EXPECT_EQ(requests[0].headers, (HeaderLines{{"Host", "x"}, {"Connection", "close"}}));
}

TEST(Simulator, AnswersByteForByte) {
  // The device plug-in reads parameters from header lines, so every byte counts.
  DeviceSimulator device(Scenario::fromText("[/config.htm]\nNAME: My%20Device\nEMPTY:\n"));
  const std::string body = "<html><head><title>Device</title></head><body></body></html>\n";
  const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"GET /config.htm HTTP/1.1\r\n\r\n", page + "NAME: My%20Device\r\nEMPTY: \r\n\r\n" + body},
      {"GET /save.htm HTTP/1.1\r\nA: 1\r\n\r\n", page + "\r\n" + body},
      {"GET /other.htm HTTP/1.1\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"POST /config.htm HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& [request, answer] : cases) EXPECT_EQ(roundTrip(device, request), answer);
}

TEST(Simulator, SaveAppliesParametersToTheConfiguration) {
  DeviceSimulator device(Scenario::shipped("ostrevi_rav.scn"));
  const std::string answer = get(device, "/save.htm",
                                 "CONFIG_PARAM_AUDIO_SERVER_STREAM_2_STREAM_NAME: a%20b\r\n"
                                 "CONFIG_PARAM_AUDIO_SERVER_STREAM_2_ENABLE: 1\r\n"
                                 "CONFIG_PARAM_AUDIO_SERVER_SAMPLE_FREQ: 5\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(device.value("/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_2_STREAM_NAME"), "a%20b");
  EXPECT_EQ(device.value("/config.htm", "CONFIG_PARAM_AUDIO_SERVER_STREAM_2_ENABLE"), "1");
  EXPECT_FALSE(device.value("/config.htm", "Host"));
  // The status word reports the new rate in bits 30..28 (101: 192000 Hz).
  EXPECT_EQ(device.value("/statistic.htm", "STATISTIC_PARAM_STATUS"), std::to_string(5u << 28));
}

TEST(Simulator, ConnectedReceiversReportTheirProgress) {
  DeviceSimulator device(Scenario::shipped("zandrel16.scn"));
  device.setConnectStatus({3, 6}, 1u << 21);
  get(device, "/connectsap.htm",
      "CONNECT_SAP_PARAM_STREAM_ID: 3\r\nCONNECT_SAP_PARAM_STREAM_ISPHY2: 1\r\n");
  EXPECT_EQ(device.value("/connectsap.htm", "CONNECT_SAP_PARAM_STREAM_ID"), "3");
  const std::string key = "STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY2";
  const std::string errorKey = "STATISTIC_PARAM_AUDIO_CLIENT_STREAM_ERROR_STATUS_PHY2";
  EXPECT_NE(get(device, "/statistic.htm").find(key + ": 0#0#0#3#0"), std::string::npos);
  EXPECT_NE(get(device, "/statistic.htm").find(key + ": 0#0#0#6#0"), std::string::npos);
  EXPECT_EQ(device.value("/statistic.htm", errorKey)->substr(0, 14), "0#0#0#2097152#");
  EXPECT_NE(get(device, "/statistic.htm").find(key + ": 0#0#0#6#0"), std::string::npos)
      << "the last code stays";

  get(device, "/connect.htm", "CONNECT_PARAM_STREAM_ID_PHY1: 1\r\n");
  device.setConnectStatus({5});
  get(device, "/statistic.htm");
  EXPECT_EQ(device.value("/statistic.htm", "STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY1")
                ->substr(0, 4),
            "5#5#");
}

TEST(Simulator, ConnectStatusGrowsAShortList) {
  DeviceSimulator device(
      Scenario::fromText("[/statistic.htm]\nSTATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY1: 2\n"));
  get(device, "/connectsap.htm", "CONNECT_SAP_PARAM_STREAM_ID: 2\r\n");
  get(device, "/statistic.htm");
  EXPECT_EQ(device.value("/statistic.htm", "STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY1"),
            "2#0#5");
}

TEST(Simulator, FaultsShapeTheAnswer) {
  DeviceSimulator device(Scenario::fromText("[/config.htm]\nA: 1\n"));
  device.setFault(Fault::NotFound);
  EXPECT_EQ(get(device, "/config.htm").rfind("HTTP/1.0 404", 0), 0u);
  device.setFault(Fault::Hangup);
  EXPECT_EQ(get(device, "/config.htm"), "");
  device.setFault(Fault::Garbage);
  const std::string garbage = get(device, "/config.htm");
  EXPECT_FALSE(garbage.empty());
  EXPECT_EQ(garbage.find('\n'), std::string::npos);
  device.setFault(Fault::Refuse);
  EXPECT_EQ(get(device, "/config.htm").rfind("connect: ", 0), 0u);
  device.clearFaults();
  EXPECT_NE(get(device, "/config.htm").find("\r\nA: 1\r\n"), std::string::npos);
  device.setFault("/config.htm", Fault::NotFound);
  device.setRawAnswer("/statistic.htm", "ICY 200 OK\r\n\r\n");
  EXPECT_EQ(get(device, "/config.htm").rfind("HTTP/1.0 404", 0), 0u);
  EXPECT_EQ(get(device, "/statistic.htm"), "ICY 200 OK\r\n\r\n");
}

TEST(Simulator, StopsWhileAClientWaitsOnAStall) {
  auto device = std::make_unique<DeviceSimulator>(Scenario::fromText("[/config.htm]\nA: 1\n"));
  device->setFault(Fault::Stall);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address(device->address()), device->port()));
  asio::write(socket, asio::buffer(std::string("GET /config.htm HTTP/1.1\r\n\r\n")));
  while (device->requests().empty()) std::this_thread::yield();
  device.reset();  // closes the stalled connection
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(answer, "");
}
