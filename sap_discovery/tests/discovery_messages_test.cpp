#include "DiscoverySap_plugin.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

std::string sdp_lines(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r\n";
  return text;
}

struct MessageCase {
  const char* what;
  std::string sdp;
  const char* payload;  // the expected "Payload" member
};

// Cases print as their name in test listings.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.what; }

class AddMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(AddMessage, PayloadFollowsTheSessionDescription) {
  DiscoverySap discovery(R"({"StartId": 7})");
  const auto description = sdp::session_description::parse(GetParam().sdp);
  const auto text = discovery.report_added(*description);
  ASSERT_TRUE(text);
  const std::string expected =
      std::string(R"({"Action":"Add","Id":7,"Payload":)") + GetParam().payload + "}";
  EXPECT_EQ(*text, expected);
}

const char* kAes67 = R"({"DestinationIp":"239.69.1.2","DestinationPort":5004,"Domain":0,)"
                     R"("Encoding":"L24","GMID":"00-1D-C1-FF-FE-12-34-56","Ip":"198.18.0.2",)"
                     R"("Name":"Stage left","Origin":"SAP","SampleRate":48000,"TrackNumber":2,)"
                     R"("Tracks":["Track 0","Track 1"]})";

INSTANTIATE_TEST_SUITE_P(
    sap, AddMessage,
    ::testing::Values(
        MessageCase{
            "aes67_stream",
            sdp_lines({"v=0", "o=- 1 1 IN IP4 198.18.0.2", "s=Stage left", "c=IN IP4 239.69.1.2/32",
                       "t=0 0", "m=audio 5004 RTP/AVP 96", "a=rtpmap:96 L24/48000/2",
                       "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0",
                       "a=mediaclk:direct=0"}),
            kAes67},
        MessageCase{
            "no_media",
            sdp_lines({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "s=Quiet", "c=IN IP4 239.1.1.1/15"}),
            R"({"DestinationIp":"239.1.1.1","Domain":0,"Encoding":"","GMID":"",)"
            R"("Ip":"10.0.0.1","Name":"Quiet","Origin":"SAP","SampleRate":0,)"
            R"("TrackNumber":0,"Tracks":[]})"},
        MessageCase{"nothing_but_version", "v=0\r\n",
                    R"({"DestinationIp":"0.0.0.0","Domain":0,"Encoding":"","GMID":"","Ip":"",)"
                    R"("Name":"","Origin":"SAP","SampleRate":0,"TrackNumber":0,"Tracks":[]})"},
        MessageCase{
            "video_before_audio",
            sdp_lines({"o=- 1 1 IN IP4 10.0.0.1", "s=AV", "m=video 6000 RTP/AVP 98",
                       "c=IN IP4 239.9.9.9/32", "a=rtpmap:98 raw/90000", "m=audio 5006 RTP/AVP 97",
                       "c=IN IP4 239.2.2.2/32/2", "a=rtpmap:97 L16/44100/8"}),
            R"({"DestinationIp":"239.2.2.2","DestinationPort":5006,"Domain":0,)"
            R"("Encoding":"L16","GMID":"","Ip":"10.0.0.1","Name":"AV","Origin":"SAP",)"
            R"("SampleRate":44100,"TrackNumber":8,"Tracks":["Track 0","Track 1",)"
            R"("Track 2","Track 3","Track 4","Track 5","Track 6","Track 7"]})"},
        MessageCase{"first_audio_only",
                    sdp_lines({"o=- 1 1 IN IP4 10.0.0.1", "s=Two", "c=IN IP4 239.3.3.3/32",
                               "m=audio 5004/2 RTP/AVP 96", "a=rtpmap:96 L24/96000/1",
                               "m=audio 5008 RTP/AVP 97", "a=rtpmap:97 L16/48000/4"}),
                    R"({"DestinationIp":"239.3.3.3","DestinationPort":5004,"Domain":0,)"
                    R"("Encoding":"L24","GMID":"","Ip":"10.0.0.1","Name":"Two","Origin":"SAP",)"
                    R"("SampleRate":96000,"TrackNumber":1,"Tracks":["Track 0"]})"},
        MessageCase{"session_level_attributes_ignored",
                    sdp_lines({"o=- 1 1 IN IP4 10.0.0.1", "s=Top", "a=rtpmap:96 L24/48000/2",
                               "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:3",
                               "m=audio 5004 RTP/AVP 96"}),
                    R"({"DestinationIp":"0.0.0.0","DestinationPort":5004,"Domain":0,)"
                    R"("Encoding":"","GMID":"","Ip":"10.0.0.1","Name":"Top","Origin":"SAP",)"
                    R"("SampleRate":0,"TrackNumber":0,"Tracks":[]})"},
        MessageCase{"later_attributes_win",
                    sdp_lines({"o=- 1 1 IN IP4 10.0.0.1", "s=Twice", "m=audio 5004 RTP/AVP 96",
                               "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0",
                               "a=ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:42",
                               "a=rtpmap:96 L24/48000", "a=rtpmap:97 AM824/48000/8"}),
                    R"({"DestinationIp":"0.0.0.0","DestinationPort":5004,"Domain":42,)"
                    R"("Encoding":"AM824","GMID":"39-A7-94-FF-FE-07-CB-D0","Ip":"10.0.0.1",)"
                    R"("Name":"Twice","Origin":"SAP","SampleRate":48000,"TrackNumber":8,)"
                    R"("Tracks":["Track 0","Track 1","Track 2","Track 3","Track 4","Track 5",)"
                    R"("Track 6","Track 7"]})"},
        MessageCase{"traceable_clock",
                    sdp_lines({"o=- 1 1 IN IP4 10.0.0.1", "s=T", "m=audio 5004 RTP/AVP 96",
                               "a=ts-refclk:ptp=traceable"}),
                    R"({"DestinationIp":"0.0.0.0","DestinationPort":5004,"Domain":0,)"
                    R"("Encoding":"","GMID":"00-00-00-00-00-00-00-00","Ip":"10.0.0.1",)"
                    R"("Name":"T","Origin":"SAP","SampleRate":0,"TrackNumber":0,"Tracks":[]})"},
        MessageCase{"invalid_attributes_passed_over",
                    sdp_lines({"o=- 1 1 IN IP4 10.0.0.1", "s=Bad", "m=audio 5004 RTP/AVP 96",
                               "a=rtpmap:96 L24/48000/2",
                               "a=ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0",
                               "a=rtpmap:x L16/44100/9", "a=rtpmap:97"}),
                    R"({"DestinationIp":"0.0.0.0","DestinationPort":5004,"Domain":0,)"
                    R"("Encoding":"L24","GMID":"","Ip":"10.0.0.1","Name":"Bad","Origin":"SAP",)"
                    R"("SampleRate":48000,"TrackNumber":2,"Tracks":["Track 0","Track 1"]})"},
        MessageCase{"port_and_clock_rate_not_numbers",
                    sdp_lines({"o=- 1 1 IN IP4 10.0.0.1", "s=NaN", "m=audio any RTP/AVP 96",
                               "a=rtpmap:96 L24/fast/2"}),
                    R"({"DestinationIp":"0.0.0.0","Domain":0,"Encoding":"L24","GMID":"",)"
                    R"("Ip":"10.0.0.1","Name":"NaN","Origin":"SAP","TrackNumber":2,)"
                    R"("Tracks":["Track 0","Track 1"]})"},
        MessageCase{"text_is_escaped",
                    sdp_lines({"o=- 1 1 IN IP4 10.0.0.1", "s=Say \"hi\" \\ caf\xC3\xA9\t!"}),
                    R"({"DestinationIp":"0.0.0.0","Domain":0,"Encoding":"","GMID":"",)"
                    R"("Ip":"10.0.0.1","Name":"Say \"hi\" \\ caf)"
                    "\xC3\xA9"
                    R"(\t!","Origin":"SAP","SampleRate":0,"TrackNumber":0,"Tracks":[]})"}),
    [](const auto& info) { return std::string(info.param.what); });

// The writer alone, with fields no parse gives: extreme numbers, text
// that needs escaping or is not UTF-8 (replaced, as the JSON library does).
TEST(MessageWriter, WritesFieldsAsTheJsonLibraryWould) {
  stream_fields f;
  f.ip = "10.0.0.1";
  f.name = "a\x01\xff";
  f.destination_ip = "239.1.1.1";
  f.destination_port = 4294967295u;
  f.encoding = "L\"24";
  f.track_number = 1;
  f.sample_rate.reset();
  f.domain = 127;
  f.has_gmid = true;
  std::memcpy(f.gmid_text, "00-1D-C1-FF-FE-12-34-56", 24);
  EXPECT_EQ(add_message(-2147483647 - 1, f),
            R"({"Action":"Add","Id":-2147483648,"Payload":{"DestinationIp":"239.1.1.1",)"
            R"("DestinationPort":4294967295,"Domain":127,"Encoding":"L\"24",)"
            R"("GMID":"00-1D-C1-FF-FE-12-34-56","Ip":"10.0.0.1","Name":"a\u0001)"
            "\xEF\xBF\xBD"
            R"(",)"
            R"("Origin":"SAP","TrackNumber":1,"Tracks":["Track 0"]}})");
  for (const std::int32_t id : {0, 7, -1, 2147483647})
    EXPECT_EQ(remove_message(id),
              R"({"Action":"Remove","Id":)" + std::to_string(id) + R"(,"Payload":{}})");
}

std::vector<std::string> g_messages;
void collect(void* context, const char* text) {
  *static_cast<int*>(context) += 1;
  g_messages.push_back(text);
}

const std::string kStream =
    sdp_lines({"v=0", "o=- 1 1 IN IP4 198.18.0.2", "s=Stage left", "c=IN IP4 239.69.1.2/32",
               "m=audio 5004 RTP/AVP 96", "a=rtpmap:96 L24/48000/2"});

class DiscoveryIds : public ::testing::Test {
 protected:
  void SetUp() override { g_messages.clear(); }
  int calls_ = 0;
};

TEST_F(DiscoveryIds, IdsCountFromStartIdAndRemoveCarriesTheLastOne) {
  DiscoverySap discovery(R"({"StartId": 5})");
  discovery.registerCallback(&calls_, &collect);
  const auto description = sdp::session_description::parse(kStream);
  discovery.report_added(*description);  // heard on a first interface
  discovery.report_added(*description);  // and on a second one
  discovery.report_removed(*description);
  discovery.report_removed(*description);
  ASSERT_EQ(g_messages.size(), 4u);
  EXPECT_EQ(json::parse(g_messages[0])["Id"], 5);
  EXPECT_EQ(json::parse(g_messages[1])["Id"], 6);
  EXPECT_EQ(g_messages[2], R"({"Action":"Remove","Id":6,"Payload":{}})");
  EXPECT_EQ(g_messages[3], g_messages[2]);
  EXPECT_EQ(calls_, 4);
}

TEST_F(DiscoveryIds, RemovalOfANameWithoutAnIdSendsNothing) {
  DiscoverySap discovery(R"({"StartId": 1})");
  discovery.registerCallback(&calls_, &collect);
  EXPECT_FALSE(discovery.report_removed(*sdp::session_description::parse("o=x\r\n")));
  EXPECT_TRUE(g_messages.empty());
}

TEST_F(DiscoveryIds, WithoutACallbackIdsAreStillUsed) {
  DiscoverySap discovery(R"({"StartId": 0})");
  discovery.report_added(*sdp::session_description::parse(kStream));
  discovery.registerCallback(&calls_, &collect);
  discovery.report_added(*sdp::session_description::parse(kStream));
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(json::parse(g_messages[0])["Id"], 1);
}

TEST_F(DiscoveryIds, ANullCallbackSilencesTheInstance) {
  DiscoverySap discovery(R"({"StartId": 0})");
  discovery.registerCallback(&calls_, &collect);
  discovery.registerCallback(nullptr, nullptr);
  discovery.report_added(*sdp::session_description::parse(kStream));
  EXPECT_TRUE(g_messages.empty());
}

TEST_F(DiscoveryIds, OriginInTheEnginesListIsSkippedWithoutUsingAnId) {
  InterLayerExchange list;
  list.addresses["198.18.0.2"] = true;
  DiscoverySap discovery(R"({"StartId": 3})");
  discovery.registerCallback(&calls_, &collect);
  discovery.set_address_list(&list);
  EXPECT_FALSE(discovery.report_added(*sdp::session_description::parse(kStream)));
  EXPECT_EQ(discovery.next_id(), 3);
  EXPECT_FALSE(discovery.report_removed(*sdp::session_description::parse(kStream)));
  list.addresses.clear();
  discovery.report_added(*sdp::session_description::parse(kStream));
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(json::parse(g_messages[0])["Id"], 3);
}

TEST_F(DiscoveryIds, ConsoleLinesAlsoForASkippedOrigin) {
  InterLayerExchange list;
  list.addresses["198.18.0.2"] = true;
  DiscoverySap discovery(R"({"StartId": 3})");
  discovery.registerCallback(&calls_, &collect);
  discovery.set_address_list(&list);
  cmd_browser_callback callback("Dante/SAP discover", "");
  C_.store(&discovery);
  testing::internal::CaptureStdout();
  callback.added(sdp::session_description::parse(kStream));
  callback.removed(sdp::session_description::parse(kStream));
  const std::string out = testing::internal::GetCapturedStdout();
  C_.store(nullptr);
  EXPECT_EQ(out,
            "Dante/SAP discover : Stage left added\n\n"
            "Dante/SAP discover : Stage left removed\n\n");
  EXPECT_TRUE(g_messages.empty());
  EXPECT_EQ(discovery.next_id(), 3);
}

TEST_F(DiscoveryIds, IdWrapsInsteadOfOverflowing) {
  DiscoverySap discovery(R"({"StartId": 2147483647})");
  discovery.report_added(*sdp::session_description::parse(kStream));
  EXPECT_EQ(discovery.next_id(), -2147483647 - 1);
}

TEST_F(DiscoveryIds, AFullNameTableDropsTheOldestNamesNoLiveSessionUses) {
  DiscoverySap discovery(R"({"StartId": 0})");
  discovery.set_max_session_ids(4);
  for (int i = 0; i < 6; ++i) {
    discovery.report_added(*sdp::session_description::parse("s=" + std::to_string(i) + "\r\n"));
  }
  EXPECT_EQ(discovery.session_id_count(), 4u);
  discovery.registerCallback(&calls_, &collect);
  // No browser holds a session: names 0 and 1 made room for 4 and 5.
  EXPECT_FALSE(discovery.report_removed(*sdp::session_description::parse("s=0\r\n")));
  discovery.report_removed(*sdp::session_description::parse("s=5\r\n"));
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0], R"({"Action":"Remove","Id":5,"Payload":{}})");
}

// A flood fills the name table; sessions that are still announced keep their
// names, those that have gone make room, and every later stream gets its Remove.
TEST_F(DiscoveryIds, ANewStreamAfterAFloodStillGetsItsRemove) {
  orv::testing::IoThread io;
  std::atomic<std::time_t> now{1000000};
  testing::internal::CaptureStdout();
  // Port 0: no other test's SAP traffic; datagrams are handed in.
  auto browser = std::make_shared<sap::service_browser>(
      io.io(), "198.18.0.1", "239.255.255.255", 0, 30000, false, [&now] { return now.load(); });
  DiscoverySap discovery(R"({"StartId": 0})");
  discovery.set_max_session_ids(4);
  discovery.registerCallback(&calls_, &collect);
  discovery.attach(browser);
  C_.store(&discovery);
  const auto receive = [&](int id, const std::string& name, bool deletion = false) {
    browser->session_listener().slot_on_message_received(
        {}, orv::testing::datagram(static_cast<std::uint16_t>(id), "198.18.0.2",
                                   orv::testing::sdp_named(name), deletion));
  };
  for (int i = 1; i <= 4; ++i) receive(i, "flood " + std::to_string(i));  // Ids 0 to 3
  receive(1, "flood 1", true);                                            // Remove 0
  receive(2, "flood 2", true);                                            // Remove 1
  receive(5, "new 5");                                                    // Id 4
  receive(6, "new 6");                                                    // Id 5
  receive(7, "new 7");  // Id 6: every name is live, none is dropped
  receive(5, "new 5", true);
  receive(7, "new 7", true);
  receive(3, "flood 3", true);
  now += 3601;
  browser->session_listener().check_remove_old_sessions();  // flood 4 and new 6
  C_.store(nullptr);
  testing::internal::GetCapturedStdout();

  std::vector<int> removed;
  for (const auto& m : g_messages) {
    const json message = json::parse(m);
    if (message["Action"] == "Remove") removed.push_back(message["Id"].get<int>());
  }
  EXPECT_EQ(removed, (std::vector<int>{0, 1, 4, 6, 2, 3, 5}));
  EXPECT_EQ(g_messages.size(), 14u);
  browser->stop();
  discovery.stop();
}

struct CreateCase {
  const char* what;
  const char* text;
  bool ok;
  int first_id;
};

// Cases print as their name in test listings.
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.what; }

class CreateText : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateText, StartIdIsReadAsA32BitInteger) {
  const CreateCase& c = GetParam();
  testing::internal::CaptureStderr();
  if (!c.ok) {
    EXPECT_ANY_THROW(DiscoverySap discovery(c.text));
    testing::internal::GetCapturedStderr();
    return;
  }
  DiscoverySap discovery(c.text);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(discovery.next_id(), c.first_id);
  const bool missing =
      std::string(c.text).find("StartId") == std::string::npos || std::string(c.text)[0] != '{';
  EXPECT_EQ(err, missing ? "SAP DISCOVERY: StartId missing, starting at 0\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    sap, CreateText,
    ::testing::Values(CreateCase{"number", R"({"StartId": 100})", true, 100},
                      CreateCase{"negative", R"({"StartId": -4})", true, -4},
                      CreateCase{"fraction_dropped", R"({"StartId": 12.9})", true, 12},
                      CreateCase{"true_is_one", R"({"StartId": true})", true, 1},
                      CreateCase{"false_is_zero", R"({"StartId": false})", true, 0},
                      CreateCase{"missing", R"({"Other": 3})", true, 0},
                      CreateCase{"empty_object", "{}", true, 0},
                      CreateCase{"root_not_object", R"(["StartId", 5])", true, 0},
                      CreateCase{"not_json", "StartId=5", false, 0},
                      CreateCase{"empty_text", "", false, 0},
                      CreateCase{"string", R"({"StartId": "5"})", false, 0},
                      CreateCase{"null", R"({"StartId": null})", false, 0},
                      CreateCase{"too_large", R"({"StartId": 4294967296})", false, 0},
                      CreateCase{"huge_float", R"({"StartId": 1e300})", false, 0}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
