#include "sap/sap_packet.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

namespace {

std::string bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=Stream\r\n";
const std::string kV4Header = bytes({0x20, 0x00, 0x12, 0x34, 192, 168, 1, 10});
const std::string kV6Source = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

struct DecodeCase {
  const char* what;
  std::string datagram;
  std::uint32_t type;
  std::uint16_t id;
  std::string source;
  std::string payload_type;
  std::string payload;
  std::string auth;
};

// Cases print as their name in test listings.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

class SapDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SapDecode, DecodesAsFarAsTheBytesGo) {
  const DecodeCase& c = GetParam();
  const sap::packet p = sap::decode(c.datagram.data(), c.datagram.size());
  EXPECT_EQ(p.type(), c.type);
  EXPECT_EQ(p.id(), c.id);
  EXPECT_EQ(p.source_ip(), c.source);
  EXPECT_EQ(p.payload_type(), c.payload_type);
  EXPECT_EQ(p.payload_data(), c.payload);
  EXPECT_EQ(p.auth_data(), c.auth);
}

INSTANTIATE_TEST_SUITE_P(
    sap, SapDecode,
    ::testing::Values(
        DecodeCase{"announcement", kV4Header + "application/sdp" + '\0' + kSdp, 0, 4660,
                   "192.168.1.10", "application/sdp", kSdp, ""},
        DecodeCase{"deletion",
                   bytes({0x24, 0x00, 0x12, 0x34, 10, 0, 0, 1}) + "application/sdp" + '\0' + "o=x",
                   1, 4660, "10.0.0.1", "application/sdp", "o=x", ""},
        DecodeCase{"ipv6_source", bytes({0x30, 0x00, 0x00, 0x07}) + kV6Source + "t" + '\0' + "p", 0,
                   7, "2001:db8::1", "t", "p", ""},
        DecodeCase{"auth_skipped",
                   bytes({0x20, 0x02, 0x00, 0x05, 1, 2, 3, 4}) + "AUTHDATA" + "x/y" + '\0' + "body",
                   0, 5, "1.2.3.4", "x/y", "body", "AUTHDATA"},
        DecodeCase{"three_bytes", bytes({0x20, 0x00, 0x12}), 0, 0, "", "", "", ""},
        DecodeCase{"empty", "", 0, 0, "", "", "", ""},
        DecodeCase{"source_cut", bytes({0x20, 0x00, 0x12, 0x34, 192, 168}), 0, 4660, "", "", "",
                   ""},
        DecodeCase{"auth_cut", bytes({0x20, 0x01, 0x00, 0x05, 1, 2, 3, 4, 'a', 'b'}), 0, 5,
                   "1.2.3.4", "", "", ""},
        DecodeCase{"no_payload_type", kV4Header + kSdp, 0, 4660, "192.168.1.10", "", "", ""},
        DecodeCase{"empty_payload_type", kV4Header + '\0' + kSdp, 0, 4660, "192.168.1.10", "", kSdp,
                   ""},
        DecodeCase{"payload_with_nul", kV4Header + "t" + '\0' + std::string("a\0b", 3), 0, 4660,
                   "192.168.1.10", "t", std::string("a\0b", 3), ""},
        DecodeCase{"nul_beyond_scan", kV4Header + std::string(1023, 'x') + '\0' + "p", 0, 4660,
                   "192.168.1.10", "", "", ""},
        DecodeCase{"nul_at_scan_end", kV4Header + std::string(1022, 'x') + '\0' + "p", 0, 4660,
                   "192.168.1.10", std::string(1022, 'x'), "p", ""}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(SapPacket, HeaderFlagsAndVersion) {
  const std::string d = bytes({0x23, 0x00, 0x00, 0x01, 1, 1, 1, 1}) + '\0';
  const sap::packet p = sap::decode(d.data(), d.size());
  EXPECT_EQ(p.version(), 1);
  EXPECT_TRUE(p.encrypted());
  EXPECT_TRUE(p.compressed());
  EXPECT_FALSE(p.ipv6());
  EXPECT_EQ(p.size(), d.size());
}

TEST(SapPacket, UnknownSizeReadsAtMost1024PayloadBytes) {
  std::istringstream in(kV4Header + "t" + '\0' + std::string(3000, 'p'));
  sap::packet p;
  in >> p;
  EXPECT_EQ(p.payload_data().size(), 1024u);
}

struct WriteCase {
  const char* what;
  std::uint32_t type;
  std::string payload_type;
};

// Cases print as their name in test listings.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.what; }

class SapWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SapWrite, WrittenPacketDecodesBack) {
  const WriteCase& c = GetParam();
  const sap::packet out(0xBEEF, "198.18.0.2", c.payload_type, kSdp, c.type);
  EXPECT_EQ(out.size(), c.payload_type.size() + 9 + kSdp.size());
  std::ostringstream wire;
  wire << out;
  const std::string d = wire.str();
  EXPECT_EQ(static_cast<unsigned char>(d[0]), c.type ? 0x24 : 0x20);
  const sap::packet in = sap::decode(d.data(), d.size());
  EXPECT_EQ(in.id(), 0xBEEF);
  EXPECT_EQ(in.type(), c.type);
  EXPECT_EQ(in.source_ip(), "198.18.0.2");
  EXPECT_EQ(in.payload_data(), kSdp);
}

INSTANTIATE_TEST_SUITE_P(sap, SapWrite,
                         ::testing::Values(WriteCase{"announcement", 0, "application/sdp"},
                                           WriteCase{"deletion", 1, "application/sdp"},
                                           WriteCase{"nul_already_there", 0,
                                                     std::string("application/sdp\0", 16)},
                                           WriteCase{"no_payload_type", 0, ""}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(SapPacket, WriterRejectsASourceThatIsNotIPv4) {
  const sap::packet out(1, "not-an-address", "application/sdp", kSdp);
  std::ostringstream wire;
  EXPECT_THROW(wire << out, std::invalid_argument);
}

TEST(SapPacket, HashIsDjb2WithSignedBytes) {
  EXPECT_EQ(sap::packet::make_hash(""), 5381);
  EXPECT_EQ(sap::packet::make_hash("a"), static_cast<std::uint16_t>(5381 * 33 + 'a'));
  // A byte above 0x7F counts as negative.
  EXPECT_EQ(sap::packet::make_hash("\xff"), static_cast<std::uint16_t>(5381 * 33 - 1));
}

}  // namespace
