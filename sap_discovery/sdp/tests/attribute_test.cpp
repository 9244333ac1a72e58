#include "sdp/attribute.h"

#include "rvlog/captured_system_log.h"

#include <gtest/gtest.h>
#include <boost/pointer_cast.hpp>

#include <string>

namespace {

using sdp::attribute;

template <typename T>
boost::shared_ptr<T> as(const boost::shared_ptr<attribute>& a) {
  return boost::dynamic_pointer_cast<T>(a);
}

// Values that decode: the attribute is valid, keeps its name and prints back
// as `written`.
struct Accepted {
  const char* what;
  std::string text;
  std::string name;
  std::string written;  // to_string()
};

class AcceptedTable : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedTable, DecodesAndPrintsBack) {
  const Accepted& c = GetParam();
  orv::testing::CapturedSystemLog log;
  const auto a = attribute::parse(c.text);
  EXPECT_TRUE(a->valid());
  EXPECT_EQ(a->name(), c.name);
  EXPECT_EQ(a->to_string(), c.written);
  EXPECT_TRUE(log.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    sdp, AcceptedTable,
    ::testing::Values(
        Accepted{"rtpmap_stereo", "rtpmap:96 L24/48000/2", "rtpmap", "rtpmap:96 L24/48000/2"},
        Accepted{"rtpmap_no_channels", "rtpmap:97 L16/44100", "rtpmap", "rtpmap:97 L16/44100/1"},
        Accepted{"rtpmap_tab", "rtpmap:98\tAM824/48000/8", "rtpmap", "rtpmap:98 AM824/48000/8"},
        Accepted{"sync_time", "sync-time:123456789012", "sync-time", "sync-time:123456789012"},
        Accepted{"framecount_range", "framecount:100-200", "framecount", "framecount:100-200"},
        Accepted{"framecount_single", "framecount:100", "framecount", "framecount:100"},
        Accepted{"midi_pre", "midi-pre:12 34;1 2 3", "midi-pre", "midi-pre:12 34;1 2 3"},
        Accepted{"midi_pre_no_port", "midi-pre:34;1", "midi-pre", "midi-pre:65535 34;1"},
        Accepted{"midi_pre2", "midi-pre2:5004 1,2;3,4", "midi-pre2", "midi-pre2:5004 1,2;3,4"},
        Accepted{"midi_pre2_bad_pair", "midi-pre2:5004 1,2;7", "midi-pre2", "midi-pre2:5004 1,2;"},
        Accepted{"app_meta", "app-meta:anything at all", "app-meta", "app-meta:anything at all"},
        Accepted{"palign", "palign:4", "palign", "palign:4"},
        Accepted{"ptime", "ptime:1", "ptime", "ptime:1"},
        Accepted{"ptime_fraction", "ptime:0.125", "ptime", "ptime:0.125"},
        Accepted{"ptime_nine_digits", "ptime:0.333333333", "ptime", "ptime:0.333333343"},
        Accepted{"ptime_below_the_smallest_float", "ptime:0." + std::string(50, '0') + "1", "ptime",
                 "ptime:0"},
        Accepted{"maxptime", "maxptime:4", "maxptime", "maxptime:4"},
        Accepted{"mediaclk", "mediaclk:direct=512", "mediaclk", "mediaclk:direct=512"},
        Accepted{"mediaclk_extra_tokens", "mediaclk:direct=7 rate=48000/1", "mediaclk",
                 "mediaclk:direct=7"},
        Accepted{"ts_refclk", "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0", "ts-refclk",
                 "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0"},
        Accepted{"ts_refclk_domain_nmbr",
                 "ts-refclk:ptp=IEEE1588-2008:00-1d-c1-ff-fe-12-34-56:domain-nmbr=3", "ts-refclk",
                 "ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:3"},
        Accepted{"ts_refclk_traceable", "ts-refclk:ptp=traceable", "ts-refclk",
                 "ts-refclk:ptp=traceable"},
        // An identity byte that is not hexadecimal: the low byte of its leading
        // hexadecimal digits.
        Accepted{"ts_refclk_byte_not_hex", "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-XY-D0:0",
                 "ts-refclk", "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-00-D0:0"},
        Accepted{"ts_refclk_byte_hex_then_text",
                 "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-1G-D0:0", "ts-refclk",
                 "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-01-D0:0"},
        Accepted{"ts_refclk_byte_three_digits",
                 "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D01:0", "ts-refclk",
                 "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-01:0"},
        Accepted{"asio_clock", "ASIO-clock:3", "ASIO-clock", "ASIO-clock:3"},
        Accepted{"group", "group:DUP primary secondary", "group", "group:DUP primary secondary"},
        Accepted{"source_filter", "source-filter: incl IN IP4 239.1.1.1 192.168.1.2",
                 "source-filter", "source-filter: incl IN IP4 239.1.1.1 192.168.1.2"},
        Accepted{"flag", "recvonly", "recvonly", "recvonly"}, Accepted{"empty", "", "", ""},
        Accepted{"unknown", "x-custom:whatever 1 2", "x-custom", "x-custom:whatever 1 2"},
        Accepted{"case_matters", "RTPMAP:not a map", "RTPMAP", "RTPMAP:not a map"},
        Accepted{"empty_value_unknown", "fmtp:", "fmtp", "fmtp"}),
    [](const ::testing::TestParamInfo<Accepted>& info) { return std::string(info.param.what); });

// Values that are rejected: an invalid basic attribute with the raw name and
// value, and one error line naming the rule.
struct Rejected {
  const char* what;
  std::string text;
  std::string log;  // the whole logged text
};

class RejectedTable : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedTable, KeepsRawTextAndLogsOnce) {
  const Rejected& c = GetParam();
  orv::testing::CapturedSystemLog log;
  const auto a = attribute::parse(c.text);
  EXPECT_FALSE(a->valid());
  ASSERT_TRUE(as<sdp::basic_attribute>(a));
  const auto colon = c.text.find(':');
  EXPECT_EQ(a->name(), c.text.substr(0, colon));
  EXPECT_EQ(a->value(), c.text.substr(colon + 1));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 3);
  EXPECT_EQ(lines[0].text, c.log);
}

INSTANTIATE_TEST_SUITE_P(
    sdp, RejectedTable,
    ::testing::Values(
        Rejected{"ptime_leading_blank", "ptime: 1",
                 "In attribute.cpp, line 269: exception: ptime attribute invalid:  1\n"},
        Rejected{"ptime_text", "ptime:fast",
                 "In attribute.cpp, line 269: exception: ptime attribute invalid: fast\n"},
        Rejected{"rtpmap_no_encoding", "rtpmap:96",
                 "In attribute.cpp, line 269: exception: rtpmap attribute invalid: 96\n"},
        Rejected{"rtpmap_no_clock", "rtpmap:96 L24",
                 "In attribute.cpp, line 269: exception: rtpmap attribute invalid: 96 L24\n"},
        Rejected{"rtpmap_empty",
                 "rtpmap:", "In attribute.cpp, line 269: exception: rtpmap attribute invalid: \n"},
        Rejected{
            "rtpmap_pt_too_big", "rtpmap:70000 L24/48000",
            "In attribute.cpp, line 269: exception: rtpmap attribute invalid: 70000 L24/48000\n"},
        Rejected{
            "rtpmap_channels_text", "rtpmap:96 L24/48000/two",
            "In attribute.cpp, line 269: exception: rtpmap attribute invalid: 96 L24/48000/two\n"},
        Rejected{"rtpmap_channels_dot_digits", "rtpmap:96 L24/48000/.12345",
                 "In attribute.cpp, line 269: exception: rtpmap attribute invalid: 96 "
                 "L24/48000/.12345\n"},
        Rejected{"rtpmap_pt_negative", "rtpmap:-1 L24/48000",
                 "In attribute.cpp, line 269: exception: rtpmap attribute invalid: -1 L24/48000\n"},
        Rejected{"sync_time_text", "sync-time:soon",
                 "In attribute.cpp, line 269: exception: sync-time attribute invalid: soon\n"},
        Rejected{"framecount_text", "framecount:a-b",
                 "In attribute.cpp, line 269: exception: framecount attribute invalid: a-b\n"},
        Rejected{"midi_pre_one_part", "midi-pre:12 34",
                 "In attribute.cpp, line 62: midi-pre attribute invalid: 12 34\n"},
        Rejected{"midi_pre_three_heads", "midi-pre:1 2 3;4",
                 "In attribute.cpp, line 75: 2. midi-pre attribute invalid: 1 2 3;4\n"},
        Rejected{"midi_pre2_one_token", "midi-pre2:5004",
                 "In attribute.cpp, line 111: midi-pre2 attribute invalid: 5004\n"},
        Rejected{"palign_text", "palign:x",
                 "In attribute.cpp, line 269: exception: palign attribute invalid: x\n"},
        Rejected{"mediaclk_sender", "mediaclk:sender",
                 "In attribute.cpp, line 176: mediaclk attribute invalid: sender\n"},
        Rejected{"mediaclk_offset_text", "mediaclk:direct=abc",
                 "In attribute.cpp, line 269: exception: mediaclk attribute invalid: direct=abc\n"},
        Rejected{"ts_refclk_no_domain", "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0",
                 "In attribute.cpp, line 196: ts-refclk attribute invalid: "
                 "ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0\n"},
        Rejected{"ts_refclk_local", "ts-refclk:local",
                 "In attribute.cpp, line 196: ts-refclk attribute invalid: local\n"},
        Rejected{"ts_refclk_13_tokens", "ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0:1",
                 "In attribute.cpp, line 219: ts-refclk attribute invalid: "
                 "ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0:1\n"},
        Rejected{"asio_clock_too_big", "ASIO-clock:65536",
                 "In attribute.cpp, line 269: exception: ASIO-clock attribute invalid: 65536\n"},
        Rejected{"group_fid", "group:FID 1 2",
                 "In attribute.cpp, line 238: group attribute invalid or not supported: FID 1 2\n"},
        Rejected{"group_one_tag", "group:DUP 1",
                 "In attribute.cpp, line 238: group attribute invalid or not supported: DUP 1\n"},
        Rejected{"source_filter_excl", "source-filter: excl IN IP4 239.1.1.1 192.168.1.2",
                 "In attribute.cpp, line 261: source-filter attribute invalid or not supported:  "
                 "excl IN IP4 239.1.1.1 192.168.1.2\n"},
        Rejected{"source_filter_two_sources",
                 "source-filter: incl IN IP4 239.1.1.1 10.0.0.1 10.0.0.2",
                 "In attribute.cpp, line 261: source-filter attribute invalid or not supported:  "
                 "incl IN IP4 239.1.1.1 10.0.0.1 10.0.0.2\n"}),
    [](const ::testing::TestParamInfo<Rejected>& info) { return std::string(info.param.what); });

TEST(sdpAttribute, RtpmapFields) {
  const auto a = as<sdp::rtpmap_attribute>(attribute::parse("rtpmap:96 L24/48000/2"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->payload_type(), 96);
  EXPECT_EQ(a->encoding(), "L24");
  EXPECT_EQ(a->sample_rate(), "48000");
  EXPECT_EQ(a->clock_rate(), 48000u);
  EXPECT_EQ(a->channel_count(), 2);
  EXPECT_EQ(a->value(), "96 L24/48000/2");

  const auto mono = as<sdp::rtpmap_attribute>(attribute::parse("rtpmap:97 L16/44100"));
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->channel_count(), 1);
}

TEST(sdpAttribute, RtpmapClockRateThatIsNoNumberIsKeptAsText) {
  // The text stays readable; the number is absent so callers can leave it out.
  const auto a = as<sdp::rtpmap_attribute>(attribute::parse("rtpmap:96 L24/fast/2"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->valid());
  EXPECT_EQ(a->sample_rate(), "fast");
  EXPECT_FALSE(a->clock_rate());
  EXPECT_EQ(as<sdp::rtpmap_attribute>(attribute::parse("rtpmap:96 L24/99999999999"))->clock_rate(),
            std::nullopt);
}

TEST(sdpAttribute, TsRefclkIdentityKeepsSdpByteOrder) {
  const auto a = as<sdp::AES67_ts_refclk_attribute>(
      attribute::parse("ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0"));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->traceable());
  EXPECT_EQ(a->GMID(), 0xD0CB07FEFF94A739ull);
  EXPECT_EQ(a->GMID_text(), "39-A7-94-FF-FE-07-CB-D0");
  EXPECT_EQ(a->domain(), 0u);

  const auto t = as<sdp::AES67_ts_refclk_attribute>(attribute::parse("ts-refclk:ptp=traceable"));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->traceable());
  EXPECT_EQ(t->GMID(), 0u);
  EXPECT_EQ(t->GMID_text(), "00-00-00-00-00-00-00-00");
  EXPECT_EQ(t->domain(), 0u);

  const auto d = as<sdp::AES67_ts_refclk_attribute>(
      attribute::parse("ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:domain-nmbr=42"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->domain(), 42u);
  EXPECT_EQ(d->GMID_text(), "00-1D-C1-FF-FE-12-34-56");
}

TEST(sdpAttribute, MidiPrePorts) {
  const auto a = as<sdp::midi_pre_attribute>(attribute::parse("midi-pre:12 34;1 2 3"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port(), 12);
  EXPECT_EQ(a->identifier(), 34u);
  EXPECT_EQ(a->list(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(a->midi_port(), 12);

  const auto b = as<sdp::midi_pre_attribute>(attribute::parse("midi-pre:34;1"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->port(), 65535);
  EXPECT_EQ(b->midi_port(), 5040);

  // The port keeps the number's low 16 bits.
  const auto c = as<sdp::midi_pre_attribute>(attribute::parse("midi-pre:65537 1;2"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->port(), 1);
}

TEST(sdpAttribute, MidiPre2Pairs) {
  const auto a = as<sdp::midi_pre2_attribute>(attribute::parse("midi-pre2:5004 1,2;x"));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->pairs().size(), 2u);
  EXPECT_EQ(a->pairs()[0], std::make_pair(1u, 2u));
  EXPECT_EQ(a->pairs()[1].first, sdp::midi_pre2_attribute::none);
}

TEST(sdpAttribute, FramecountGroupSourceFilterFields) {
  const auto f = as<sdp::framecount_attribute>(attribute::parse("framecount:100-200"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first(), 100u);
  EXPECT_EQ(f->last(), 200u);
  const auto one = as<sdp::framecount_attribute>(attribute::parse("framecount:100"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->last(), 100u);
  EXPECT_EQ(one->value(), "100");

  const auto g = as<sdp::group_attribute>(attribute::parse("group:DUP primary secondary"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->tag1(), "primary");
  EXPECT_EQ(g->tag2(), "secondary");
  EXPECT_EQ(sdp::group_attribute("a b", "c").value(), "DUP a_b c");

  const auto s = as<sdp::source_filter_attribute>(
      attribute::parse("source-filter: incl IN IP4 239.1.1.1 192.168.1.2"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->destination_address(), "239.1.1.1");
  EXPECT_EQ(s->source_address(), "192.168.1.2");
  EXPECT_FALSE(sdp::source_filter_attribute("excl", "IN", "IP4", "a", "b").valid());
}

TEST(sdpAttribute, FlagAttribute) {
  const auto a = attribute::parse("recvonly");
  ASSERT_TRUE(as<sdp::basic_attribute>(a));
  EXPECT_EQ(a->name(), "recvonly");
  EXPECT_EQ(a->value(), "");
  EXPECT_EQ(a->to_string(), "recvonly");
}

TEST(sdpAttribute, NamesOfTheTypedAttributes) {
  EXPECT_EQ(sdp::rtpmap_string, "rtpmap");
  EXPECT_EQ(sdp::ASIO_clock_string, "ASIO-clock");
  EXPECT_EQ(sdp::source_filter_string, "source-filter");
  EXPECT_EQ(sdp::app_meta_attribute("x").to_string(), "app-meta:x");
}

TEST(sdpAttribute, OddValuesNeverEscape) {
  orv::testing::CapturedSystemLog log;
  const std::string odd[] = {"rtpmap:-",
                             "rtpmap: / ",
                             "rtpmap:96 /",
                             "rtpmap:96 //",
                             "ts-refclk:",
                             "ts-refclk:::::",
                             "ts-refclk:ptp=IEEE1588-2008:-------:0",
                             "midi-pre:;",
                             "midi-pre:;;",
                             "midi-pre2:;,;",
                             "midi-pre2:1 ,,,",
                             "framecount:-",
                             "mediaclk:==",
                             "group:",
                             "source-filter:",
                             "ptime:nan",
                             "ptime:1e999",
                             "sync-time:99999999999999999999",
                             std::string("ptime:\0", 7),
                             ":",
                             "::",
                             "a:b:c"};
  for (const std::string& text : odd) {
    // Whatever the value, the attribute keeps its name.
    const auto a = attribute::parse(text);
    EXPECT_EQ(a->name(), text.substr(0, text.find(':'))) << text;
    EXPECT_NO_THROW(a->to_string()) << text;
  }
}

}  // namespace
