#include "sdp/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Utf8Case {
  const char* what;
  std::string input;
  std::string repaired;
};

std::string bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Table, RepairsAndChecksAlike) {
  const Utf8Case& c = GetParam();
  std::string text = c.input;
  const bool clean = tools::UTF8::check_and_repair(text);
  EXPECT_EQ(text, c.repaired);
  EXPECT_EQ(clean, c.input == c.repaired);
  EXPECT_EQ(tools::UTF8::is_valid(c.input), clean);
  // A repaired text passes.
  EXPECT_TRUE(tools::UTF8::is_valid(text));
}

INSTANTIATE_TEST_SUITE_P(
    sdp, Utf8Table,
    ::testing::Values(
        Utf8Case{"empty", "", ""},
        Utf8Case{"ascii_crlf", "v=0\r\ns=Stream 1\r\n\ta=x\n", "v=0\r\ns=Stream 1\r\n\ta=x\n"},
        Utf8Case{"two_byte", "caf" + bytes({0xC3, 0xA9}), "caf" + bytes({0xC3, 0xA9})},
        Utf8Case{"latin1_byte", "ab" + bytes({0xE9}) + "cd", "ab?cd"},
        Utf8Case{"overlong_slash", bytes({0xC0, 0xAF}), "??"},
        Utf8Case{"c1_lead", bytes({0xC1, 0xBF}), "??"},
        Utf8Case{"three_byte_euro", bytes({0xE2, 0x82, 0xAC}), bytes({0xE2, 0x82, 0xAC})},
        Utf8Case{"e0_lowest", bytes({0xE0, 0xA0, 0x80}), bytes({0xE0, 0xA0, 0x80})},
        Utf8Case{"e0_overlong", bytes({0xE0, 0x9F, 0x80}), "???"},
        Utf8Case{"surrogate", bytes({0xED, 0xA0, 0x80}), "???"},
        Utf8Case{"ed_below_surrogates", bytes({0xED, 0x9F, 0xBF}), bytes({0xED, 0x9F, 0xBF})},
        Utf8Case{"ef_bf_bf", bytes({0xEF, 0xBF, 0xBF}), bytes({0xEF, 0xBF, 0xBF})},
        Utf8Case{"four_byte", bytes({0xF0, 0x9F, 0x8E, 0xB5}), bytes({0xF0, 0x9F, 0x8E, 0xB5})},
        Utf8Case{"f0_overlong", bytes({0xF0, 0x8F, 0xBF, 0xBF}), "????"},
        Utf8Case{"f3_max", bytes({0xF3, 0xBF, 0xBF, 0xBF}), bytes({0xF3, 0xBF, 0xBF, 0xBF})},
        Utf8Case{"f4_max", bytes({0xF4, 0x8F, 0xBF, 0xBF}), bytes({0xF4, 0x8F, 0xBF, 0xBF})},
        Utf8Case{"above_10ffff", bytes({0xF4, 0x90, 0x80, 0x80}), "????"},
        Utf8Case{"f5_lead", bytes({0xF5, 0x80, 0x80, 0x80}), "????"},
        Utf8Case{"cut_at_end", "x" + bytes({0xE2, 0x82}), "x??"},
        Utf8Case{"cut_four_at_end", bytes({0xF0, 0x9F, 0x8E}), "???"},
        Utf8Case{"cut_then_ascii", bytes({0xE2, 0x82}) + "A", "??A"},
        Utf8Case{"stray_continuation", bytes({0x80, 0xBF}), "??"},
        Utf8Case{"controls_and_del", bytes({0x01, 0x0B, 0x0C, 0x1F, 0x7F}), "?????"},
        Utf8Case{"ff_fe", bytes({0xFF, 0xFE}), "??"}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.what); });

TEST(sdpUtf8, RepairScansPastNulButCheckStopsThere) {
  std::string text = std::string("ok\0", 3) + bytes({0xE9});
  EXPECT_TRUE(tools::UTF8::is_valid(text));
  EXPECT_FALSE(tools::UTF8::check_and_repair(text));
  EXPECT_EQ(text, "ok??");
}

TEST(sdpUtf8, InvalidBeforeNulIsReported) {
  EXPECT_FALSE(tools::UTF8::is_valid(bytes({0xE9}) + std::string("\0ok", 3)));
}

}  // namespace
