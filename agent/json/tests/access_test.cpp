#include "orv/json/json.h"

#include "orv/testing/files.h"
#include "rvlog/captured_system_log.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace {

using orv::json::Document;
using orv::json::Value;

class jsonAccess : public ::testing::Test {
 protected:
  Document parse(const char* text) {
    Document d;
    d.Parse(text);
    EXPECT_FALSE(d.HasParseError()) << text;
    return d;
  }
  orv::testing::CapturedSystemLog log;
};

TEST_F(jsonAccess, HasMemberOnAnObject) {
  Document d;
  d.Parse(R"({"mode":2,"server":{"ip":""}})");
  EXPECT_TRUE(orv::json::HasMember(d, "mode"));
  EXPECT_TRUE(orv::json::HasMember(d, "server"));
  EXPECT_FALSE(orv::json::HasMember(d, "plugins"));
  EXPECT_TRUE(log.lines().empty());
}

struct NotObjectCase {
  const char* name;
  const char* text;
};
void PrintTo(const NotObjectCase& c, std::ostream* os) { *os << c.text; }

class jsonAccessNotObject : public jsonAccess,
                            public ::testing::WithParamInterface<NotObjectCase> {};

TEST_P(jsonAccessNotObject, HasMemberLogsOneLineAndAnswersFalse) {
  Document d;
  d.Parse(GetParam().text);
  ASSERT_FALSE(d.HasParseError());
  EXPECT_FALSE(orv::json::HasMember(d, "mode"));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 3);
  EXPECT_EQ(lines[0].text, "not an object [mode]\n");
}

TEST_P(jsonAccessNotObject, MemberLookupLogsAndGivesTheSharedNull) {
  Document d;
  d.Parse(GetParam().text);
  const Value& v = orv::json::Member(d, "ip");
  EXPECT_EQ(&v, &orv::json::NullValue());
  EXPECT_EQ(orv::json::FindMember(d, "ip"), nullptr);
  const auto texts = log.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "not an object [ip]\n");
  EXPECT_EQ(texts[1], "rapidJson: member ip not found; please fix it!\n");
  EXPECT_EQ(texts[2], "not an object [ip]\n");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, jsonAccessNotObject,
    ::testing::Values(NotObjectCase{"array", "[1,2]"}, NotObjectCase{"integer", "7"},
                      NotObjectCase{"double", "2.5"}, NotObjectCase{"string", "\"x\""},
                      NotObjectCase{"null", "null"}, NotObjectCase{"boolean", "true"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(jsonAccess, EveryMissReturnsTheSameNullAndLogsItsName) {
  Document d = parse(R"({"a":1})");
  const Value& first = orv::json::Member(d, "Major");
  const Value& second = orv::json::Member(d, "Minor");
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(first.IsNull());
  const auto texts = log.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "rapidJson: member Major not found; please fix it!\n");
  EXPECT_EQ(texts[1], "rapidJson: member Minor not found; please fix it!\n");
  // A read through the shared null follows the rules for null.
  EXPECT_EQ(orv::json::GetInt(first), 0);
  EXPECT_FALSE(orv::json::GetBool(second));
}

TEST_F(jsonAccess, FoundMemberIsTheDocumentsOwn) {
  Document d = parse(R"({"server":{"ip":"10.0.0.1"}})");
  const Value& server = orv::json::Member(d, "server");
  EXPECT_STREQ(orv::json::Member(server, "ip").GetString(), "10.0.0.1");
  Value* found = orv::json::FindMember(d, "server");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, &server);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(jsonAccess, ChainedMissesThroughAWrongKindNeverEndTheProcess) {
  Document d = parse(R"({"server":"not an object"})");
  const Value& ip =
      orv::json::Member(orv::json::Member(orv::json::Member(d, "server"), "ip"), "deeper");
  EXPECT_TRUE(ip.IsNull());
  EXPECT_TRUE(log.contains("not an object [ip]\n"));
  EXPECT_TRUE(log.contains("rapidJson: member deeper not found; please fix it!\n"));
}

struct BoolCase {
  const char* text;
  bool expected;
  bool logs;
};
void PrintTo(const BoolCase& c, std::ostream* os) { *os << c.text; }

class jsonGetBool : public jsonAccess, public ::testing::WithParamInterface<BoolCase> {};

TEST_P(jsonGetBool, Reads) {
  Document d;
  d.Parse(GetParam().text);
  ASSERT_FALSE(d.HasParseError());
  EXPECT_EQ(orv::json::GetBool(d), GetParam().expected);
  EXPECT_EQ(log.lines().size(), GetParam().logs ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, jsonGetBool,
    ::testing::Values(BoolCase{"null", false, false}, BoolCase{"true", true, false},
                      BoolCase{"false", false, false}, BoolCase{"2", true, false},
                      BoolCase{"0", false, false}, BoolCase{"-1", true, false},
                      BoolCase{"0.0", false, false}, BoolCase{"-0.0", false, false},
                      BoolCase{"0.25", true, false}, BoolCase{"4294967296", true, false},
                      BoolCase{"18446744073709551615", true, false},
                      BoolCase{"-9223372036854775808", true, false},
                      BoolCase{"\"true\"", false, true}, BoolCase{"{}", false, true},
                      BoolCase{"[1]", false, true}),
    [](const auto& info) { return caseName(info.index, info.param.text); });

struct IntCase {
  const char* text;
  int expected;
  bool logs;
};
void PrintTo(const IntCase& c, std::ostream* os) { *os << c.text; }

class jsonGetInt : public jsonAccess, public ::testing::WithParamInterface<IntCase> {};

TEST_P(jsonGetInt, Reads) {
  Document d;
  d.Parse(GetParam().text);
  ASSERT_FALSE(d.HasParseError());
  EXPECT_EQ(orv::json::GetInt(d), GetParam().expected);
  EXPECT_EQ(log.lines().size(), GetParam().logs ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, jsonGetInt,
    ::testing::Values(IntCase{"null", 0, false}, IntCase{"4", 4, false}, IntCase{"-7", -7, false},
                      IntCase{"2147483647", std::numeric_limits<int>::max(), false},
                      IntCase{"-2147483648", std::numeric_limits<int>::min(), false},
                      IntCase{"2147483648", 0, true}, IntCase{"3000000000", 0, true},
                      IntCase{"1.5", 0, true}, IntCase{"2.0", 0, true}, IntCase{"true", 0, true},
                      IntCase{"\"4\"", 0, true}, IntCase{"{}", 0, true}, IntCase{"[]", 0, true}),
    [](const auto& info) { return caseName(info.index, info.param.text); });

TEST_F(jsonAccess, RapidJsonsOwnChecksLogInsteadOfEndingTheProcess) {
  Value null;
  EXPECT_FALSE(null.GetBool());  // RapidJSON's member, on the wrong kind
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].priority, 3);
  EXPECT_EQ(log.lines()[0].text.rfind("rapidJson: assertion failed: ", 0), 0u);
}

struct MakeCase {
  int type;
  rapidjson::Type expected;
};
void PrintTo(const MakeCase& c, std::ostream* os) { *os << c.type; }

class jsonMakeDocument : public ::testing::TestWithParam<MakeCase> {};

TEST_P(jsonMakeDocument, GivesTheKind) {
  for (auto document :
       {orv::json::makeDocument(GetParam().type), orv::json::makeDocument(GetParam().type, 1024)}) {
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->GetType(), GetParam().expected);
    EXPECT_FALSE(document->HasParseError());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, jsonMakeDocument,
    ::testing::Values(MakeCase{1, rapidjson::kFalseType}, MakeCase{2, rapidjson::kTrueType},
                      MakeCase{3, rapidjson::kObjectType}, MakeCase{4, rapidjson::kArrayType},
                      MakeCase{5, rapidjson::kStringType}, MakeCase{6, rapidjson::kNumberType},
                      MakeCase{0, rapidjson::kNullType}, MakeCase{7, rapidjson::kNullType},
                      MakeCase{-1, rapidjson::kNullType}),
    [](const auto& info) { return caseName(info.index, std::to_string(info.param.type)); });

TEST(jsonMakeDocumentValues, EmptyStringAndZero) {
  EXPECT_STREQ(orv::json::makeDocument(5)->GetString(), "");
  EXPECT_EQ(orv::json::StringCapacity(*orv::json::makeDocument(5)), 1u);
  auto zero = orv::json::makeDocument(6);
  EXPECT_TRUE(zero->IsInt());
  EXPECT_EQ(zero->GetInt(), 0);
}

TEST(jsonMakeDocumentValues, OwnChunkCapacity) {
  const auto before = orv::json::allocatorStats();
  {
    auto document = orv::json::makeDocument(3, 1024);
    EXPECT_EQ(document->GetAllocator().Capacity(), 1024u);
    EXPECT_EQ(orv::json::allocatorStats().chunkCapacity, before.chunkCapacity + 1024);
    document->Parse(R"({"ip":"192.168.1.20","port":8080})");
    EXPECT_EQ(orv::json::GetInt(orv::json::Member(*document, "port")), 8080);
  }
  EXPECT_EQ(orv::json::allocatorStats().allocators, before.allocators);
  EXPECT_EQ(orv::json::allocatorStats().chunkCapacity, before.chunkCapacity);
}

// ---- Parsing --------------------------------------------------------------

TEST_F(jsonAccess, FailedParseKeepsThePreviousContent) {
  Document d = parse(R"({"mode":1})");
  d.Parse("{\"mode\":");
  EXPECT_TRUE(d.HasParseError());
  EXPECT_EQ(d.GetParseError(), rapidjson::kParseErrorValueInvalid);
  EXPECT_EQ(orv::json::GetInt(orv::json::Member(d, "mode")), 1);
  d.Parse("[]");
  EXPECT_FALSE(d.HasParseError());
  EXPECT_TRUE(d.IsArray());
}

// In place: the same values as a parse of a copy, the strings pointing into
// the text; a failed parse keeps what the document held.
TEST_F(jsonAccess, InsituParseReadsTheTextInPlace) {
  std::string text = R"({"name":"a\"b","n":[7,-2,0.5],"t":true})";
  Document d;
  d.ParseInsitu(text.data());
  ASSERT_FALSE(d.HasParseError());
  const Value& name = orv::json::Member(d, "name");
  EXPECT_STREQ(name.GetString(), "a\"b");
  EXPECT_GE(name.GetString(), text.data());
  EXPECT_LT(name.GetString(), text.data() + text.size());
  const Value& n = orv::json::Member(d, "n");
  ASSERT_TRUE(n.IsArray());
  EXPECT_EQ(orv::json::GetInt(n[1]), -2);
  EXPECT_DOUBLE_EQ(n[2].GetDouble(), 0.5);
  EXPECT_TRUE(orv::json::GetBool(orv::json::Member(d, "t")));
  std::string bad = "{\"mode\":";
  d.ParseInsitu(bad.data());
  EXPECT_TRUE(d.HasParseError());
  EXPECT_EQ(orv::json::GetInt(n[0]), 7);
  d.ParseInsitu(nullptr);
  EXPECT_TRUE(d.HasParseError());
}

TEST_F(jsonAccess, EmptyAndMissingTextAreParseErrors) {
  Document d;
  d.Parse("");
  EXPECT_TRUE(d.HasParseError());
  d.Parse(static_cast<const char*>(nullptr));
  EXPECT_TRUE(d.HasParseError());
  d.ParseFile(nullptr);
  EXPECT_TRUE(d.HasParseError());
  EXPECT_TRUE(d.IsNull());
}

TEST_F(jsonAccess, NaNIsNotJson) {
  Document d;
  d.Parse("[NaN]");
  EXPECT_TRUE(d.HasParseError());
}

TEST_F(jsonAccess, NumbersReadWithTheKindAndValueTheyWrite) {
  struct Case {
    const char* text;
    const char* kind;  // "int", "uint", "int64", "uint64", "double"; "" for an error
    double value;
  } cases[] = {
      {"0", "uint", 0},
      {"-0", "uint", 0},
      {"-2147483648", "int", -2147483648.0},
      {"-2147483649", "int64", -2147483649.0},
      {"4294967295", "uint", 4294967295.0},
      {"4294967296", "uint64", 4294967296.0},
      {"18446744073709551616", "double", 18446744073709551616.0},
      {"0e45", "double", 0},
      {"0.000e-5", "double", 0},
      {"1.5e260", "double", 1.5e260},
      {"0.1", "double", 0.1},
      {"1e-400", "double", 0},
      {"-0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       "double", 0},
      {"4.9e-324", "double", 4.9e-324},
      {"1.7976931348623157e308", "double", 1.7976931348623157e308},
      {"2.5e308", "", 0},
      {"1e99999999999999999999", "", 0},
  };
  for (const auto& c : cases) {
    Document d;
    d.Parse((std::string("[") + c.text + "]").c_str());
    if (*c.kind == '\0') {
      EXPECT_TRUE(d.HasParseError()) << c.text;
      continue;
    }
    ASSERT_FALSE(d.HasParseError()) << c.text;
    const Value& v = d[0];
    // From the narrowest kind: a value of one kind is also every wider one.
    const std::string kind = v.IsDouble()   ? "double"
                             : v.IsUint()   ? "uint"
                             : v.IsInt()    ? "int"
                             : v.IsUint64() ? "uint64"
                                            : "int64";
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(v.GetDouble(), c.value) << c.text;
  }
}

TEST_F(jsonAccess, NestingUpToTheLimitParsesAndDeeperIsRefused) {
  const unsigned limit = orv::json::kMaxNesting;
  const std::string ok = std::string(limit, '[') + std::string(limit, ']');
  Document d;
  d.Parse(ok);
  EXPECT_FALSE(d.HasParseError());
  EXPECT_EQ(orv::json::toString(d), ok);

  const unsigned deep = 200000;  // far more than the call stack could take
  Document e;
  e.Parse(std::string(deep, '[') + std::string(deep, ']'));
  EXPECT_TRUE(e.HasParseError());
  EXPECT_EQ(e.GetParseError(), rapidjson::kParseErrorTermination);
  Document f;
  f.Parse(std::string(limit + 1, '[') + std::string(limit + 1, ']'));
  EXPECT_EQ(f.GetParseError(), rapidjson::kParseErrorTermination);
}

TEST_F(jsonAccess, ParseFromAStream) {
  std::istringstream in(R"({"plugins":[{"name":"libkeyStrand.dylib","enabled":false}]})");
  Document d;
  d.ParseStream(in);
  ASSERT_FALSE(d.HasParseError());
  const Value& plugins = orv::json::Member(d, "plugins");
  ASSERT_TRUE(plugins.IsArray());
  EXPECT_STREQ(orv::json::Member(plugins[0], "name").GetString(), "libkeyStrand.dylib");
}

class jsonFiles : public jsonAccess {
 protected:
  std::string path(const char* name) const { return (dir_.path() / name).string(); }
  void write(const char* name, const std::string& text) const {
    orv::testing::writeFile(path(name), text);
  }
  std::string read(const char* name) const { return orv::testing::readFile(path(name)); }
  orv::testing::TempDir dir_{"orv_json_"};
};

TEST_F(jsonFiles, MissingFileGivesNull) {
  EXPECT_EQ(orv::json::readJsonFile(path("config.json").c_str()), nullptr);
  EXPECT_EQ(orv::json::readJsonFile(nullptr), nullptr);
}

TEST_F(jsonFiles, UnparsableFileGivesANullDocumentWithTheError) {
  write("config.json", "{\"mode\":");
  auto d = orv::json::readJsonFile(path("config.json").c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->HasParseError());
  EXPECT_FALSE(d->IsObject());
}

TEST_F(jsonFiles, FileLargerThanTheReadBufferParses) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "-abcdefgh\"";
  text += "]";
  ASSERT_GT(text.size(), 3 * orv::json::kFileReadBuffer);
  write("config.json", text);
  auto d = orv::json::readJsonFile(path("config.json").c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_FALSE(d->HasParseError());
  ASSERT_EQ(d->Size(), 20000u);
  EXPECT_STREQ((*d)[19999].GetString(), "19999-abcdefgh");
}

TEST_F(jsonFiles, WriteAndReadBack) {
  auto d = orv::json::makeDocument(3);
  auto& a = d->GetAllocator();
  d->AddMember(orv::json::MakeString("mode", 4, a), Value(2), a);
  Value server(rapidjson::kObjectType);
  server.AddMember(orv::json::MakeString("ip", 2, a), orv::json::MakeString("", 0, a), a);
  d->AddMember(orv::json::MakeString("server", 6, a), server, a);
  ASSERT_TRUE(orv::json::writeJsonFile(*d, path("config.json").c_str()));
  EXPECT_EQ(read("config.json"), R"({"mode":2,"server":{"ip":""}})");
  ASSERT_TRUE(orv::json::writeJsonFile(*d, path("other.json").c_str(), "server"));
  EXPECT_EQ(read("other.json"), R"({"ip":""})");

  auto back = orv::json::readJsonFile(path("config.json").c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(*back == *d);
}

TEST_F(jsonFiles, WritingAMissingMemberWritesNullAndLogs) {
  auto d = orv::json::makeDocument(3);
  ASSERT_TRUE(orv::json::writeJsonFile(*d, path("other.json").c_str(), "plugins"));
  EXPECT_EQ(read("other.json"), "null");
  EXPECT_TRUE(log.contains("rapidJson: member plugins not found; please fix it!\n"));
}

TEST_F(jsonFiles, UnwritablePathIsReported) {
  auto d = orv::json::makeDocument(3);
  EXPECT_FALSE(orv::json::writeJsonFile(*d, path("no/such/dir.json").c_str()));
  EXPECT_FALSE(orv::json::writeJsonFile(*d, nullptr));
}

}  // namespace
