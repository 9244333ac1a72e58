#include "orv/json/json.h"

#include "orv/testing/files.h"
#include "rvlog/captured_system_log.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace {

using orv::json::Document;
using orv::json::Value;

struct DoubleCase {
  double value;
  const char* text;
};
void PrintTo(const DoubleCase& c, std::ostream* os) { *os << c.text; }

class jsonDoubleOutput : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(jsonDoubleOutput, SeventeenSignificantDigits) {
  EXPECT_EQ(orv::json::toString(Value(GetParam().value)), GetParam().text);
  std::ostringstream out;
  rapidjson::OStreamWrapper wrapper(out);
  orv::json::StreamWriter writer(wrapper);
  ASSERT_TRUE(Value(GetParam().value).Accept(writer));
  EXPECT_EQ(out.str(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, jsonDoubleOutput,
    ::testing::Values(DoubleCase{0.1, "0.10000000000000001"}, DoubleCase{1.0, "1"},
                      DoubleCase{0.0, "0"}, DoubleCase{-0.0, "-0"}, DoubleCase{0.5, "0.5"},
                      DoubleCase{-2.25, "-2.25"}, DoubleCase{1.0 / 3, "0.33333333333333331"},
                      DoubleCase{1e20, "1e+20"}, DoubleCase{1e-7, "9.9999999999999995e-08"},
                      DoubleCase{123456789012345678.0, "1.2345678901234568e+17"},
                      DoubleCase{48000.0, "48000"}, DoubleCase{1e16, "10000000000000000"},
                      DoubleCase{1e17, "1e+17"},
                      DoubleCase{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
                      DoubleCase{std::numeric_limits<double>::denorm_min(),
                                 "4.9406564584124654e-324"}),
    [](const auto& info) { return caseName(info.index, info.param.text); });

TEST(jsonDoubleText, SameAsPercentG17AndReadsBackExactly) {
  for (double v : {0.1, 0.2, 0.3, 2.0 / 3, 1.1e-300, 6.02214076e23, -1.5e-5, 1234.5678, 3.0e9}) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.17g", v);
    const std::string text = orv::json::toString(Value(v));
    EXPECT_EQ(text, expected);
    Document back;
    back.Parse(text);
    ASSERT_FALSE(back.HasParseError()) << text;
    EXPECT_EQ(back.GetDouble(), v) << text;
  }
}

TEST(jsonDoubleText, DecimalPointWhateverTheLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous ? previous : "C";
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
    if (std::setlocale(LC_NUMERIC, name)) {
      switched = true;
      break;
    }
  const std::string text = orv::json::toString(Value(0.5));
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma installed";
  EXPECT_EQ(text, "0.5");
}

TEST(jsonWriterPrecision, Is17) {
  rapidjson::StringBuffer buffer;
  orv::json::StringWriter writer(buffer);
  EXPECT_EQ(writer.precision(), 17);
}

TEST(jsonCompactOutput, DocumentInMemberOrderWithoutSpaces) {
  Document d;
  d.Parse(
      R"j( { "mode" : 4 , "server" : { "ip" : "" } , "discovery" : { "filtering" : [ { "hardware_id" : "0" } ] },
              "plugins" : [ { "name" : "libheraldscan.dylib" , "descr" : "SAP Streams discovery (Dante & AES67)" ,
              "enabled" : false } ], "n": [-1, 4294967295, -9223372036854775808, 2.5, true, null, "\u00e9\"\\/"] } )j");
  ASSERT_FALSE(d.HasParseError());
  EXPECT_EQ(
      orv::json::toString(d),
      R"({"mode":4,"server":{"ip":""},"discovery":{"filtering":[{"hardware_id":"0"}]},)"
      R"j("plugins":[{"name":"libheraldscan.dylib","descr":"SAP Streams discovery (Dante & AES67)",)j"
      R"("enabled":false}],"n":[-1,4294967295,-9223372036854775808,2.5,true,null,"é\"\\/"]})");
}

TEST(jsonCompactOutput, DeepDocumentsStillWrite) {
  const std::string text = std::string(100, '[') + std::string(100, ']');
  Document d;
  d.Parse(text);
  EXPECT_EQ(orv::json::toString(d), text);
}

TEST(jsonCompactOutput, StreamGetsTheSameText) {
  Document d;
  d.Parse(R"({"a":[0.1,1]})");
  std::ostringstream out;
  ASSERT_TRUE(orv::json::writeStream(d, out));
  EXPECT_EQ(out.str(), "{\"a\":[0.10000000000000001,1]}");
}

// ---- Numbers that JSON cannot carry ----------------------------------------

struct NonFiniteCase {
  const char* name;
  double value;
  const char* logged;
};
void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.logged; }

class jsonNonFinite : public ::testing::TestWithParam<NonFiniteCase> {
 protected:
  Document documentWithTheValue() {
    Document d;
    d.Parse(R"({"mode":4,"gain":[1,2]})");
    d["gain"][1].SetDouble(GetParam().value);
    return d;
  }
  orv::testing::CapturedSystemLog log;
};

TEST_P(jsonNonFinite, StringOutputIsRefusedAndLeftUntouched) {
  Document d = documentWithTheValue();
  std::string out = "before";
  EXPECT_FALSE(orv::json::writeString(d, out));
  EXPECT_EQ(out, "before");
  EXPECT_EQ(orv::json::toString(d), "");
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].priority, 3);
  EXPECT_EQ(log.lines()[0].text, std::string("rapidJson: Writer: ") + GetParam().logged +
                                     " has no JSON form, not written\n");
}

TEST_P(jsonNonFinite, StreamGetsNothing) {
  Document d = documentWithTheValue();
  std::ostringstream out;
  EXPECT_FALSE(orv::json::writeStream(d, out));
  EXPECT_EQ(out.str(), "");
}

TEST_P(jsonNonFinite, WriterItselfStopsBeforeWritingTheNumber) {
  rapidjson::StringBuffer buffer;
  orv::json::StringWriter writer(buffer);
  writer.StartArray();
  writer.Int(1);
  EXPECT_FALSE(writer.Double(GetParam().value));
  EXPECT_STREQ(buffer.GetString(), "[1");
}

TEST_P(jsonNonFinite, FileIsLeftAsItWas) {
  const orv::testing::TempDir dir("orv_json_");
  const std::string path = (dir.path() / "config.json").string();
  orv::testing::writeFile(path, R"({"mode":2})");
  Document d = documentWithTheValue();
  EXPECT_FALSE(orv::json::writeJsonFile(d, path.c_str()));
  EXPECT_EQ(orv::testing::readFile(path), R"({"mode":2})");
}

INSTANTIATE_TEST_SUITE_P(
    Values, jsonNonFinite,
    ::testing::Values(NonFiniteCase{"nan", std::nan(""), "nan"},
                      NonFiniteCase{"inf", std::numeric_limits<double>::infinity(), "inf"},
                      NonFiniteCase{"minusInf", -std::numeric_limits<double>::infinity(), "-inf"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
