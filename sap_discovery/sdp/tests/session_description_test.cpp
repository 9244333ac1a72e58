#include "sdp/session_description.h"

#include "rvlog/captured_system_log.h"

#include <gtest/gtest.h>
#include <boost/pointer_cast.hpp>

#include <random>
#include <string>

namespace {

using sdp::session_description;

const std::string kAes67 =
    "v=0\r\n"
    "o=- 1311738121 1311738121 IN IP4 192.168.1.10\r\n"
    "s=Stage Left\r\n"
    "i=2 channels: L, R\r\n"
    "c=IN IP4 239.69.1.2/32\r\n"
    "t=0 0\r\n"
    "a=recvonly\r\n"
    "m=audio 5004 RTP/AVP 96\r\n"
    "c=IN IP4 239.69.1.3/32\r\n"
    "a=rtpmap:96 L24/48000/2\r\n"
    "a=ptime:1\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0\r\n"
    "a=mediaclk:direct=0\r\n";

TEST(sdpSessionDescription, Aes67Announcement) {
  const auto d = session_description::parse(kAes67);
  ASSERT_TRUE(d->origin());
  EXPECT_EQ(d->origin()->username(), "-");
  EXPECT_EQ(d->origin()->session_id(), "1311738121");
  EXPECT_EQ(d->origin()->network_type(), "IN");
  EXPECT_EQ(d->origin()->address_type(), "IP4");
  EXPECT_EQ(d->origin()->address(), "192.168.1.10");
  EXPECT_EQ(d->session_name(), "Stage Left");
  EXPECT_EQ(d->information(), "2 channels: L, R");
  ASSERT_TRUE(d->connection());
  EXPECT_EQ(d->connection()->address(), "239.69.1.2/32");
  EXPECT_EQ(d->connection()->address_without_ttl(), "239.69.1.2");
  ASSERT_EQ(d->time_descriptions().size(), 1u);
  ASSERT_EQ(d->attributes().size(), 1u);
  EXPECT_EQ(d->attributes()[0]->name(), "recvonly");

  ASSERT_EQ(d->media_descriptions().size(), 1u);
  const auto& m = d->media_descriptions()[0];
  EXPECT_EQ(m->media_type(), "audio");
  EXPECT_EQ(m->port(), "5004");
  EXPECT_EQ(m->port_number(), 5004u);
  EXPECT_EQ(m->protocol(), "RTP/AVP");
  EXPECT_EQ(m->format(), "96");
  ASSERT_TRUE(m->connection());
  EXPECT_EQ(m->connection()->address_without_ttl(), "239.69.1.3");
  ASSERT_EQ(m->attributes().size(), 4u);
  const auto rtpmap = boost::dynamic_pointer_cast<sdp::rtpmap_attribute>(m->attributes()[0]);
  ASSERT_TRUE(rtpmap);
  EXPECT_EQ(rtpmap->channel_count(), 2);
  EXPECT_TRUE(boost::dynamic_pointer_cast<sdp::AES67_ts_refclk_attribute>(m->attributes()[2]));

  // Written back, the text is the same (bandwidth lines would be dropped).
  EXPECT_EQ(d->to_string(), kAes67);
}

TEST(sdpSessionDescription, VersionOnly) {
  const auto d = session_description::parse("v=0\r\n");
  EXPECT_FALSE(d->origin());
  EXPECT_EQ(d->session_name(), "");
  EXPECT_FALSE(d->connection());
  EXPECT_TRUE(d->media_descriptions().empty());
  EXPECT_EQ(d->to_string(), "v=0\r\n");
}

TEST(sdpSessionDescription, OnlyTheLastMediaInheritsTheSessionConnection) {
  const auto d = session_description::parse(
      "v=0\nc=IN IP4 239.1.2.3/32/2\nm=audio 5004 RTP/AVP 96\nm=audio 5006 RTP/AVP 97\n");
  ASSERT_EQ(d->media_descriptions().size(), 2u);
  EXPECT_FALSE(d->media_descriptions()[0]->connection());
  ASSERT_TRUE(d->media_descriptions()[1]->connection());
  EXPECT_EQ(d->media_descriptions()[1]->connection()->address_without_ttl(), "239.1.2.3");
}

TEST(sdpSessionDescription, MediaConnectionIsNotReplaced) {
  const auto d = session_description::parse(
      "c=IN IP4 239.1.2.3\nm=audio 5004 RTP/AVP 96\nc=IN IP4 239.9.9.9/16\n");
  ASSERT_TRUE(d->media_descriptions()[0]->connection());
  EXPECT_EQ(d->media_descriptions()[0]->connection()->address(), "239.9.9.9/16");
  EXPECT_EQ(d->connection()->address(), "239.1.2.3");
}

TEST(sdpSessionDescription, InformationAfterMediaReplacesSessionInformation) {
  const auto d = session_description::parse("i=first\nm=audio 5004 RTP/AVP 96\ni=second\n");
  EXPECT_EQ(d->information(), "second");
  EXPECT_EQ(d->media_descriptions()[0]->information(), "");
}

TEST(sdpSessionDescription, LineEndsAndBlankLines) {
  const auto crlf = session_description::parse("v=0\r\n\r\ns=Name\r\r\n\nm=audio 1 RTP/AVP 96\r\n");
  const auto lf = session_description::parse("v=0\ns=Name\nm=audio 1 RTP/AVP 96");
  EXPECT_EQ(crlf->session_name(), "Name");
  EXPECT_EQ(*crlf, *lf);
  EXPECT_FALSE(*crlf != *lf);
}

TEST(sdpSessionDescription, EmptyName) {
  EXPECT_EQ(session_description::parse("v=0\r\ns=\r\nt=0 0\r\n")->session_name(), "");
  EXPECT_EQ(session_description::parse("s=\r\r\r")->session_name(), "");
}

TEST(sdpSessionDescription, MediaLineKeepsFirstFormatAndPortText) {
  const auto d = session_description::parse("m=audio 5004/2 RTP/AVP 96 97\n");
  const auto& m = d->media_descriptions()[0];
  EXPECT_EQ(m->port(), "5004/2");
  EXPECT_EQ(m->port_number(), 5004u);
  EXPECT_EQ(m->protocol(), "RTP/AVP");
  EXPECT_EQ(m->format(), "96");
}

TEST(sdpSessionDescription, LaterOriginReplacesEarlier) {
  const auto d = session_description::parse("o=a 1 1 IN IP4 10.0.0.1\no=b  2 2 IN IP4 10.0.0.2\n");
  ASSERT_TRUE(d->origin());
  EXPECT_EQ(d->origin()->username(), "b");
  EXPECT_EQ(d->origin()->address(), "10.0.0.2");
}

TEST(sdpSessionDescription, ShortLinesLeaveFieldsEmpty) {
  const auto d = session_description::parse("o=-\nc=IN\nm=\n");
  ASSERT_TRUE(d->origin());
  EXPECT_EQ(d->origin()->username(), "-");
  EXPECT_EQ(d->origin()->address(), "");
  ASSERT_TRUE(d->connection());
  EXPECT_EQ(d->connection()->address(), "");
  ASSERT_EQ(d->media_descriptions().size(), 1u);
  EXPECT_EQ(d->media_descriptions()[0]->port(), "");
  EXPECT_FALSE(d->media_descriptions()[0]->port_number());
}

TEST(sdpSessionDescription, BandwidthAndTiming) {
  const auto d = session_description::parse(
      "b=AS:128\nt=3034423619 3042462419\nt=now later\nb=CT:lots\nt=5\n"
      "m=audio 5004 RTP/AVP 96\nb=AS:64\ns=still parsed\n");
  ASSERT_EQ(d->bandwidths().size(), 1u);
  EXPECT_EQ(d->bandwidths()[0].type(), "AS");
  EXPECT_EQ(d->bandwidths()[0].value(), 128u);
  EXPECT_EQ(d->bandwidths()[0].to_string(), "AS:128");
  ASSERT_EQ(d->time_descriptions().size(), 1u);
  EXPECT_EQ(d->time_descriptions()[0].start(), 3034423619u);
  EXPECT_EQ(d->time_descriptions()[0].stop(), 3042462419u);
  ASSERT_EQ(d->media_descriptions()[0]->bandwidths().size(), 1u);
  EXPECT_EQ(d->media_descriptions()[0]->bandwidths()[0].value(), 64u);
  EXPECT_EQ(d->session_name(), "still parsed");
}

TEST(sdpSessionDescription, AttributesGoToTheirLevel) {
  const auto d = session_description::parse(
      "a=rtpmap:96 L24/48000/2\nm=video 5000 RTP/AVP 98\na=framerate:25\n"
      "m=audio 5004 RTP/AVP 96\na=rtpmap:96 L16/44100\na=ptime: 1\n");
  ASSERT_EQ(d->attributes().size(), 1u);
  EXPECT_EQ(d->attributes()[0]->name(), "rtpmap");
  ASSERT_EQ(d->media_descriptions().size(), 2u);
  EXPECT_EQ(d->media_descriptions()[0]->attributes().size(), 1u);
  ASSERT_EQ(d->media_descriptions()[1]->attributes().size(), 2u);
  EXPECT_FALSE(d->media_descriptions()[1]->attributes()[1]->valid());
}

TEST(sdpSessionDescription, PortNumbers) {
  struct Case {
    std::string port;
    std::optional<std::uint32_t> number;
  };
  for (const Case& c :
       {Case{"5004", 5004u}, Case{"5004/2", 5004u}, Case{"0", 0u}, Case{"abc", std::nullopt},
        Case{"", std::nullopt}, Case{"/2", std::nullopt}, Case{"-1", std::nullopt},
        Case{"4294967295", 4294967295u}, Case{"4294967296", std::nullopt},
        Case{"99999999999999999999999", std::nullopt}}) {
    EXPECT_EQ(sdp::media_description("audio", c.port, "RTP/AVP", "96").port_number(), c.number)
        << c.port;
  }
}

TEST(sdpSessionDescription, AddressWithoutTtl) {
  for (const auto& [address, expected] :
       {std::pair<std::string, std::string>{"239.1.2.3/32/2", "239.1.2.3"},
        {"239.1.2.3/32", "239.1.2.3"},
        {"239.1.2.3", "239.1.2.3"},
        {"", ""},
        {"/", ""}}) {
    EXPECT_EQ(sdp::connection("IP4", address).address_without_ttl(), expected);
  }
}

TEST(sdpSessionDescription, CompareIgnoringParts) {
  const auto a = session_description::parse(
      "o=- 1 1 IN IP4 10.0.0.1\ns=S\nc=IN IP4 239.1.1.1\na=app-meta:x\nm=audio 5004 RTP/AVP 96\n");
  const auto b = session_description::parse(
      "o=- 2 2 IN IP4 10.0.0.2\ns=S\nc=IN IP4 239.1.1.2\nm=audio 5004 RTP/AVP 96\n");
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(a->compare(*b, true, true, false));
  EXPECT_FALSE(a->compare(*b, true, false, true));
  // The last media inherited the session connection, which is not ignored.
  EXPECT_FALSE(a->compare(*b, true, true, true));

  const auto c = session_description::parse(
      "o=- 1 1 IN IP4 10.0.0.1\ns=S\nc=IN IP4 239.1.1.1\na=app-meta:x\na=recvonly\n");
  const auto e =
      session_description::parse("o=- 2 1 IN IP4 10.0.0.1\ns=S\nc=IN IP4 239.1.1.9\na=recvonly\n");
  orv::testing::CapturedSystemLog log;
  EXPECT_TRUE(c->compare(*e, true, true, true));
  EXPECT_TRUE(log.contains("In session_description.cpp, line 173: name=app-meta\n"));
  EXPECT_TRUE(log.contains("In session_description.cpp, line 173: name=recvonly\n"));
  // The originals are untouched.
  EXPECT_EQ(c->attributes().size(), 2u);
  ASSERT_TRUE(c->origin());
}

TEST(sdpSessionDescription, NoInputStopsTheParser) {
  const std::string odd[] = {"",
                             "\n",
                             "\r",
                             "\r\n\r\n",
                             "v",
                             "=",
                             "a=",
                             "a",
                             "m=",
                             "c=",
                             "o=",
                             "b=",
                             "b=:",
                             "t=",
                             "t= ",
                             "x=unknown\nz=0 -1\nk=clear:x\np=+1\n",
                             std::string("s=a\0b\nm=audio\0 5004\n", 20),
                             "m=audio 5004 RTP/AVP 96\na=rtpmap:96\na=ts-refclk:ptp=\n"};
  // The line after each is still read.
  for (const std::string& text : odd) {
    const auto d = session_description::parse(text + "\ns=after\n");
    EXPECT_EQ(d->session_name(), "after") << text;
    EXPECT_NO_THROW(d->to_string());
  }
  // Every prefix of a real announcement parses (the sanitizers watch the
  // reads).
  for (std::size_t n = 0; n <= kAes67.size(); ++n)
    (void)session_description::parse(kAes67.substr(0, n))->to_string();
}

TEST(sdpSessionDescription, MutatedAnnouncementsParse) {
  // Byte flips, cuts and separator insertions in a real announcement, with a
  // fixed seed; under the sanitizers this catches any read past the text.
  orv::testing::CapturedSystemLog log;
  std::mt19937 rng(4566);
  const char pieces[] = {'\n', '\r', ' ', '\t', ':', '/', '-', '=', ';', ',', '\0', '\xFF'};
  for (int round = 0; round < 2000; ++round) {
    std::string text = kAes67;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = pieces[rng() % sizeof pieces]; break;
        case 1: text.erase(at, rng() % 16); break;
        default: text.insert(at, 1, pieces[rng() % sizeof pieces]); break;
      }
    }
    (void)session_description::parse(text)->to_string();
  }
}

}  // namespace
