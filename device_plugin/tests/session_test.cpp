// The session texts of "/sessions.htm" and the connect requests made from
// them, in-process against the simulator.
#include "RavennaDeviceProxy.h"
#include "device_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <optional>

using Keystrand::RavennaDeviceProxy;

namespace {

// Sessions are six '#'-separated fields in the order name, origin, port, source, kind and the phy2
// flag. The name is percent-decoded, and the port keeps its low 16 bits: 70000 gives 4464 and -1
// gives 65535.
TEST(keystrandSession, ParsesSixFields) {
  struct Case {
    const char* text;
    std::optional<RavennaDeviceProxy::Session> session;  // none: the parse fails
    const char* message;
  };
  using S = RavennaDeviceProxy::Session;
  // S fields run in the order kind, name, origin, originSource, hash, isPhy2. "2x" parses as 2 and
  // " 1" as 1, so trailing text and leading spaces are allowed in numbers. Five or seven fields
  // both fail with the same message.
  const std::vector<Case> cases = {
      {"Far%20Away#192.168.1.9#70000#src#2#0", S{2, "Far Away", "192.168.1.9", "src", 4464, 0}, ""},
      {"a#b#1##2x# 1", S{2, "a", "b", "", 1, 1}, ""},
      {"a#b#-1#s#0#0", S{0, "a", "b", "s", 65535, 0}, ""},
      {"a#b#1#s#2", std::nullopt, "too few segments"},
      {"a#b#1#s#2#0#9", std::nullopt, "too few segments"},
      {"", std::nullopt, "too few segments"},
      {"a#b#x#s#2#0", std::nullopt, ""},
      {"a#b#1#s#99999999999#0", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.session) {
      try {
        RavennaDeviceProxy::SParseSession(c.text);
        ADD_FAILURE() << "parsed";
      } catch (const std::exception& e) {
        // An empty message accepts any exception. A non-numeric port or one too large for the
        // conversion only has to throw.
        if (*c.message) {
          EXPECT_STREQ(c.message, e.what());
        }
      }
      continue;
    }
    const auto s = RavennaDeviceProxy::SParseSession(c.text);
    EXPECT_EQ(c.session->kind, s.kind);
    EXPECT_EQ(c.session->name, s.name);
    EXPECT_EQ(c.session->origin, s.origin);
    EXPECT_EQ(c.session->originSource, s.originSource);
    EXPECT_EQ(c.session->hash, s.hash);
    EXPECT_EQ(c.session->isPhy2, s.isPhy2);
  }
}

// RTSP and SIP sessions are never chosen by auto-configuration, but their
// connect requests go to "/connect.htm" with per-port names.
TEST(keystrandSession, RtspAndSipConnectRequests) {
  devsim::DeviceSimulator device(orv::testing::healthyScenario());
  auto proxy = orv::testing::makeProxy("127.0.0.1", device.port());
  // A connected proxy is needed so that connectSession can send. Clearing the requests drops the
  // ones made by the connection setup.
  ASSERT_EQ(0, proxy->phy());
  device.clearRequests();

  struct Case {
    RavennaDeviceProxy::Session session;
    devsim::HeaderLines sent;
  };
  // For kind 0, the trailing dots of the origin are dropped and the name is percent-encoded into
  // an rtsp URL. For kind 1, the first word of the name becomes the sip URL and the origin and
  // port form the route. The first argument, 3, becomes the stream id.
  const std::vector<Case> cases = {
      {{0, "Far Away", "studio.local..", "", 554, 0},
       {{"CONNECT_PARAM_STREAM_ID_PHY1", "3"},
        {"CONNECT_PARAM_STREAM_URL_PHY1", "rtsp://studio.local:554/by-name/Far%20Away"}}},
      {{1, "alice bob", "10.0.0.1", "", 5060, 0},
       {{"CONNECT_PARAM_STREAM_ID_PHY1", "3"},
        {"CONNECT_PARAM_STREAM_SIP_ROUTE_PHY1", "sip:10.0.0.1:5060"},
        {"CONNECT_PARAM_STREAM_URL_PHY1", "sip:alice"}}},
  };
  for (const auto& c : cases) {
    device.clearRequests();
    proxy->connectSession(3, c.session);
    const auto requests = device.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("/connect.htm", requests[0].page);
    devsim::HeaderLines sent;
    // Only CONNECT_ headers are compared, so any other headers the request carries do not matter.
    for (const auto& h : requests[0].headers)
      if (h.first.rfind("CONNECT_", 0) == 0) sent.push_back(h);
    EXPECT_EQ(c.sent, sent);
  }
  const std::string log = orv::testing::readLog("Keystrand_uninit.log");
  EXPECT_NE(std::string::npos, log.find("Sending RTSP auto-configuration request  STREAM_URL: "
                                        "'rtsp://studio.local:554/by-name/Far%20Away'\n"));
  EXPECT_NE(std::string::npos,
            log.find("Sending SIP auto-configuration request  STREAM_URL: 'sip:alice'"
                     " STREAM_SIP_ROUTE: 'sip:10.0.0.1:5060'\n"));

  // A request that fails reaches the caller.
  device.setFault("/connect.htm", devsim::Fault::NotFound);
  // With the page answering NotFound, connectSession throws instead of only logging.
  EXPECT_ANY_THROW(proxy->connectSession(3, cases[0].session));
}

// The automatic streamer address is built from the device's IPv4 address;
// a device known by another kind of address gets an error line instead.
TEST(keystrandSession, AutomaticStreamerAddressNeedsIPv4) {
  // "::1" is not a dotted IPv4 address, and the closed port keeps the device unreachable.
  auto proxy = orv::testing::makeProxy("::1", orv::testing::closedLoopbackPort());
  EXPECT_EQ(
      0,
      proxy->handleActions(
          R"([{"Path":"Actions.CreateStreamer","Data":{"StreamName":"x","Mapping":[{"IOGroupId":0,"InputId":0}]}}])"));
  const std::string log = orv::testing::readLog("Keystrand_uninit.log");
  EXPECT_NE(std::string::npos,
            log.find("ERROR: Error while setting new device state in createStreamer: "
                     "device address '::1' is not a dotted IPv4 address\n"));
  EXPECT_EQ(std::string::npos, log.find(" Dest IP: "));
}

}  // namespace
