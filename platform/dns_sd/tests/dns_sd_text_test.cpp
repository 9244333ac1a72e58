// Names and TXT records as the dns_sd layer hands them over; no daemon.
#include "dns_sd_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// label becomes the test-name suffix through the generator below, so it holds only letters, digits
// and underscores.
struct EscapeCase {
  const char* label;
  std::string in, out;
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, Label) { EXPECT_EQ(dnssd::escape_label(GetParam().in), GetParam().out); }

// A dot or a backslash gets a backslash in front. A blank, control bytes, DEL and NUL become a
// backslash and three decimal digits, so "a b" gives "a\032b". The bytes of a UTF-8 sequence pass
// through untouched.
INSTANTIATE_TEST_SUITE_P(
    Table, Escape,
    ::testing::Values(EscapeCase{"plain", "_orvane_host_1_8080", "_orvane_host_1_8080"},
                      EscapeCase{"dot_and_backslash", "a.b\\c", "a\\.b\\\\c"},
                      EscapeCase{"blank_is_decimal", "a b", "a\\032b"},
                      EscapeCase{"control_and_del", std::string("\x01x\x7f", 3), "\\001x\\127"},
                      EscapeCase{"nul_byte", std::string("a\0b", 3), "a\\000b"},
                      EscapeCase{"utf8_kept", "Stud\xc3\xa9o", "Stud\xc3\xa9o"},
                      EscapeCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// The instance is escaped, while type and domain are joined as given. The result ends in exactly
// one dot, whether or not the parts carried one.
TEST(FullName, EscapedInstanceAndOneFinalDot) {
  EXPECT_EQ(dnssd::full_name("a.b c", "_http._tcp.", "local."), "a\\.b\\032c._http._tcp.local.");
  EXPECT_EQ(dnssd::full_name("x", "_http._tcp", "local"), "x._http._tcp.local.");
}

// strip_dot removes one final dot and with_dot adds one only when it is missing; both leave an
// empty string empty.
TEST(Dots, StripAndAdd) {
  EXPECT_EQ(dnssd::strip_dot("local."), "local");
  EXPECT_EQ(dnssd::strip_dot("local"), "local");
  EXPECT_EQ(dnssd::strip_dot(""), "");
  EXPECT_EQ(dnssd::with_dot("local"), "local.");
  EXPECT_EQ(dnssd::with_dot("local."), "local.");
  EXPECT_EQ(dnssd::with_dot(""), "");
}

struct RegtypeCase {
  const char* label;
  const char* in;
  bool ok;
  std::string type;
  std::vector<std::string> subtypes;
};

class Regtype : public ::testing::TestWithParam<RegtypeCase> {};

TEST_P(Regtype, Split) {
  std::string type;
  std::vector<std::string> subtypes;
  ASSERT_EQ(dnssd::split_regtype(GetParam().in, type, subtypes), GetParam().ok);
  if (!GetParam().ok) return;
  EXPECT_EQ(type, GetParam().type);
  EXPECT_EQ(subtypes, GetParam().subtypes);
}

// The input splits at commas into a type and its subtypes, and each part loses a final dot. A null
// or empty input, an empty piece beside a comma, or a type that is only "." makes the split fail.
INSTANTIATE_TEST_SUITE_P(
    Table, Regtype,
    ::testing::Values(
        RegtypeCase{"type_only", "_http._tcp", true, "_http._tcp", {}},
        RegtypeCase{"final_dot", "_http._tcp.", true, "_http._tcp", {}},
        RegtypeCase{"one_subtype", "_http._tcp,_ravenna", true, "_http._tcp", {"_ravenna"}},
        RegtypeCase{"two_subtypes", "_http._tcp.,_a.,_b", true, "_http._tcp", {"_a", "_b"}},
        RegtypeCase{"null", nullptr, false, "", {}}, RegtypeCase{"empty", "", false, "", {}},
        RegtypeCase{"empty_subtype", "_http._tcp,", false, "", {}},
        RegtypeCase{"empty_type", ",_ravenna", false, "", {}},
        RegtypeCase{"only_a_dot", ".", false, "", {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Subtype, AvahiName) {
  EXPECT_EQ(dnssd::avahi_subtype("_ravenna", "_http._tcp"), "_ravenna._sub._http._tcp");
}

struct ValidTxtCase {
  const char* label;
  Bytes data;
  bool ok;
};

class ValidTxt : public ::testing::TestWithParam<ValidTxtCase> {};

// The buffer is read as a length byte plus that many data bytes, and is accepted only when each
// string ends inside it. In {5,'a','b'}, the length 5 asks for three more bytes than remain.
TEST_P(ValidTxt, LengthsStayInside) {
  EXPECT_EQ(dnssd::valid_txt(GetParam().data.data(), GetParam().data.size()), GetParam().ok);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidTxt,
    ::testing::Values(ValidTxtCase{"empty", {}, true}, ValidTxtCase{"one_zero", {0}, true},
                      ValidTxtCase{"two_strings", {3, 'a', '=', '1', 1, 'b'}, true},
                      ValidTxtCase{"empty_string_inside", {1, 'a', 0, 1, 'b'}, true},
                      ValidTxtCase{"overrun", {5, 'a', 'b'}, false},
                      ValidTxtCase{"last_overruns", {1, 'a', 2, 'b'}, false}),
    [](const auto& info) { return std::string(info.param.label); });

struct WireCase {
  const char* label;
  std::vector<std::string> strings;
  Bytes wire;
};

class TxtWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(TxtWire, FromStrings) { EXPECT_EQ(dnssd::txt_wire(GetParam().strings), GetParam().wire); }

// No strings give a single zero byte. Otherwise each string follows its length byte in order, and
// an empty string is a lone zero.
INSTANTIATE_TEST_SUITE_P(
    Table, TxtWire,
    ::testing::Values(WireCase{"none_is_one_zero_byte", {}, {0}},
                      WireCase{"record_order",
                               {"master:1", "v=2"},
                               {8, 'm', 'a', 's', 't', 'e', 'r', ':', '1', 3, 'v', '=', '2'}},
                      WireCase{"empty_string_kept", {"a", "", "b"}, {1, 'a', 0, 1, 'b'}}),
    [](const auto& info) { return std::string(info.param.label); });

// A string over 255 bytes is cut to 255, so 300 'x' give a length byte of 255 and 256 bytes in
// all.
TEST(TxtWire, LongStringIsCutAndRecordStaysWithin65535Bytes) {
  const Bytes one = dnssd::txt_wire({std::string(300, 'x')});
  ASSERT_EQ(one.size(), 256u);
  EXPECT_EQ(one[0], 255);

  // Three hundred 256-byte strings would need 76800 bytes, more than 65535. At most 255 whole
  // strings fit, which is 65280 bytes.
  const std::vector<std::string> many(300, std::string(255, 'y'));
  const Bytes all = dnssd::txt_wire(many);
  EXPECT_LE(all.size(), 0xffffu);
  EXPECT_EQ(all.size() % 256, 0u);  // whole strings only
  EXPECT_TRUE(dnssd::valid_txt(all.data(), all.size()));
}

struct StringsCase {
  const char* label;
  Bytes wire;
  std::vector<std::string> strings;
};

class TxtStrings : public ::testing::TestWithParam<StringsCase> {};

TEST_P(TxtStrings, ForPublishing) {
  EXPECT_EQ(dnssd::txt_strings(GetParam().wire), GetParam().strings);
}

// txt_strings leaves out zero-length strings, so a single zero byte yields none. NUL and 0xff
// bytes inside a string are kept.
INSTANTIATE_TEST_SUITE_P(
    Table, TxtStrings,
    ::testing::Values(StringsCase{"empty", {}, {}}, StringsCase{"one_zero", {0}, {}},
                      StringsCase{
                          "empty_strings_left_out", {3, 'a', '=', '1', 0, 1, 'b'}, {"a=1", "b"}},
                      StringsCase{"binary_bytes_kept", {2, 0, 0xff}, {std::string("\0\xff", 2)}}),
    [](const auto& info) { return std::string(info.param.label); });

// No string here is empty, since txt_strings would drop it. The third string holds a NUL, so its
// length 4 is given explicitly.
TEST(TxtRoundTrip, StringsSurviveWireAndBack) {
  const std::vector<std::string> strings{"master:1", "v=2", std::string("k=\0\x01", 4)};
  EXPECT_EQ(dnssd::txt_strings(dnssd::txt_wire(strings)), strings);
}

}  // namespace
