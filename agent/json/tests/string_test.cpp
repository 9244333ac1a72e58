#include "orv/json/json.h"

#include "rvlog/captured_system_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace {

using orv::json::Allocator;
using orv::json::Document;
using orv::json::StringCapacity;
using orv::json::Value;

class jsonStrings : public ::testing::Test {
 protected:
  // An owned string of the given capacity (NUL included).
  Value owned(const char* text, unsigned capacity) {
    Value v =
        orv::json::MakeString(text, static_cast<unsigned>(std::strlen(text)), pool, capacity - 1);
    EXPECT_EQ(StringCapacity(v), capacity);
    return v;
  }
  static std::string text(const Value& v) {
    return std::string(v.GetString(), v.GetStringLength());
  }

  Allocator pool{4096};
  rvlog_testing::CapturedSystemLog log;
};

TEST_F(jsonStrings, MadeStringsFitTheirText) {
  Value v = orv::json::MakeString("hello", 5, pool);
  EXPECT_EQ(text(v), "hello");
  EXPECT_EQ(StringCapacity(v), 6u);
  Value w = orv::json::MakeString(std::string("hi"), pool, 19);
  EXPECT_EQ(StringCapacity(w), 20u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(jsonStrings, OwnedStringKeepsItsBufferForAShorterText) {
  Value v = owned("", 20);
  const char* buffer = v.GetString();
  orv::json::SetString(v, "1234567", 7, pool);
  EXPECT_EQ(text(v), "1234567");
  EXPECT_EQ(v.GetString(), buffer);
  EXPECT_EQ(StringCapacity(v), 20u);
  const std::size_t used = pool.Size();
  orv::json::SetString(v, "abcdefghijklmnopqrs", pool);  // 19 bytes still fit
  EXPECT_EQ(v.GetString(), buffer);
  EXPECT_EQ(pool.Size(), used);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(jsonStrings, OwnedStringGrowsWithAnAllocator) {
  Value v = owned("abc", 6);
  orv::json::SetString(v, std::string("0123456789"), pool);
  EXPECT_EQ(text(v), "0123456789");
  EXPECT_EQ(StringCapacity(v), 11u);
  EXPECT_TRUE(log.lines().empty());
}

struct CutCase {
  const char* name;
  const char* text;  // ten bytes
  std::size_t kept;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class jsonFixedString : public jsonStrings, public ::testing::WithParamInterface<CutCase> {};

TEST_P(jsonFixedString, TooLongTextIsCutAtACharacterBoundary) {
  ASSERT_EQ(std::strlen(GetParam().text), 10u);
  Value v = owned("xy", 6);
  const char* buffer = v.GetString();
  orv::json::SetStringRaw(v, GetParam().text, 10, nullptr, 0);
  EXPECT_EQ(text(v), std::string(GetParam().text, GetParam().kept));
  EXPECT_EQ(v.GetString(), buffer);
  EXPECT_EQ(StringCapacity(v), 6u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].priority, 3);
  EXPECT_EQ(log.lines()[0].text, "rapidjson: SetStringRaw: fixed string too small\n");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, jsonFixedString,
    ::testing::Values(CutCase{"ascii", "abcdefghij", 5},
                      CutCase{"characterStartsAtByte5", "abcde\xC3\xA9hij", 5},
                      CutCase{"twoByteCharacterAtBytes4And5", "abcd\xC3\xA9ghij", 4},
                      CutCase{"threeByteCharacterAtBytes3To5", "abc\xE2\x82\xACghij", 3},
                      CutCase{"fourByteCharacterAtBytes2To5", "ab\xF0\x9F\x8E\xB5ghij", 2},
                      CutCase{"onlyContinuationBytes", "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80",
                              0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(jsonStrings, FittingTextNeedsNoAllocator) {
  Value v = owned("abcdef", 10);
  orv::json::SetStringRaw(v, "xyz", 3, nullptr, 0);
  EXPECT_EQ(text(v), "xyz");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(jsonStrings, ValueWithoutABufferNeedsAnAllocator) {
  Value v(42);
  orv::json::SetStringRaw(v, "abc", 3, nullptr, 10);
  EXPECT_TRUE(v.IsInt());
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string line = log.lines()[0].text;
  EXPECT_EQ(line.rfind("rapidjson: SetStringRaw(abc): error: allocator(", 0), 0u) << line;
  EXPECT_NE(line.find(") missing or max_length(10) == 0\n"), std::string::npos) << line;
}

TEST_F(jsonStrings, NonEmptyTextWithNoRoomIsRefused) {
  Value v;
  orv::json::SetStringRaw(v, "abc", 3, &pool, 0);
  EXPECT_TRUE(v.IsNull());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].text.find("missing or max_length(0) == 0\n"), std::string::npos);
  orv::json::SetStringRaw(v, "", 0, &pool, 0);  // an empty text is fine
  EXPECT_EQ(text(v), "");
  EXPECT_EQ(StringCapacity(v), 1u);
}

TEST_F(jsonStrings, ComplaintShowsOnlyTheTextsLength) {
  const char bytes[] = {'a', 'b', 'c', 'd'};  // not NUL-terminated
  Value v;
  orv::json::SetStringRaw(v, bytes, 2, nullptr, 5);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text.rfind("rapidjson: SetStringRaw(ab): error:", 0), 0u);
}

TEST_F(jsonStrings, LongComplaintsAreCutToTheBuffer) {
  const std::string name(5000, 'n');
  Document d;
  d.SetArray();
  orv::json::HasMember(d, name.c_str());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text.size(), 511u);
  EXPECT_EQ(log.lines()[0].text.rfind("not an object [nnn", 0), 0u);
}

TEST_F(jsonStrings, ProhibitedAllocatorLogsAndStillAllocates) {
  pool.setProhibit(true);
  Value v;
  orv::json::SetStringRaw(v, "abc", 3, &pool, 3);
  EXPECT_EQ(text(v), "abc");
  const auto texts = log.texts();
  ASSERT_GE(texts.size(), 1u);
  EXPECT_EQ(texts[0], "rapidjson: SetStringRaw(abc): error: allocation prohibited\n");
  EXPECT_TRUE(log.contains("rapidJson: Malloc: allocation prohibited, size = 4\n"));
}

TEST_F(jsonStrings, StringsMadeElsewhereBecomeOwnedWhenSet) {
  Value rapid("made by rapidjson itself", pool);
  EXPECT_EQ(StringCapacity(rapid), 0u);
  orv::json::SetString(rapid, "abc", pool);
  EXPECT_EQ(text(rapid), "abc");
  EXPECT_EQ(StringCapacity(rapid), 4u);

  const char* literal = "a literal";
  Value reference(rapidjson::StringRef(literal));
  EXPECT_EQ(StringCapacity(reference), 0u);
  orv::json::SetString(reference, "xyz", pool);
  EXPECT_EQ(text(reference), "xyz");
  EXPECT_STREQ(literal, "a literal");

  Value number(3.5);
  orv::json::SetString(number, "", pool);
  EXPECT_TRUE(number.IsString());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(jsonStrings, TextTakenFromTheValueItself) {
  Value v = owned("hello world", 12);
  orv::json::SetString(v, v.GetString() + 6, 5, pool);
  EXPECT_EQ(text(v), "world");
}

TEST_F(jsonStrings, EmbeddedNulKeepsItsLength) {
  Value v = orv::json::MakeString(std::string("a\0b", 3), pool);
  EXPECT_EQ(v.GetStringLength(), 3u);
  EXPECT_EQ(text(v), std::string("a\0b", 3));
}

TEST(jsonCharacterBoundary, StepsBackOverContinuationBytes) {
  const char* text = "a\xC3\xA9\xE2\x82\xAC";
  struct {
    std::size_t from, to;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}};
  for (const auto& c : cases) EXPECT_EQ(orv::json::CharacterBoundary(text, c.from), c.to) << c.from;
  EXPECT_EQ(orv::json::CharacterBoundary("\x80\x80", 1), 0u);
}

// ---- jsonStrings in parsed and copied documents --------------------------------

TEST_F(jsonStrings, ParsedStringsAreOwnedAndFitTheirText) {
  Document d;
  d.Parse(R"({"name":"libheraldscan.dylib","a":""})");
  const Value& name = orv::json::Member(d, "name");
  EXPECT_EQ(StringCapacity(name), name.GetStringLength() + 1);
  EXPECT_EQ(StringCapacity(d.MemberBegin()->name), 5u);  // member names too
  EXPECT_EQ(StringCapacity(orv::json::Member(d, "a")), 1u);
}

TEST_F(jsonStrings, DocumentCapacityAppliesWhileParsing) {
  Document d;
  d.SetStringCapacity(32);
  d.Parse(R"(["short","a text longer than thirty-two bytes in all"])");
  EXPECT_EQ(StringCapacity(d[0]), 33u);
  EXPECT_EQ(StringCapacity(d[1]), d[1].GetStringLength() + 1);
  orv::json::SetStringRaw(d[0], "fits without an allocator", 25, nullptr, 0);
  EXPECT_STREQ(d[0].GetString(), "fits without an allocator");
}

TEST_F(jsonStrings, CopyIsDeepAndLivesInTheTargetAllocator) {
  Value copy;
  {
    Document source;
    source.Parse(
        R"({"plugins":[{"name":"libkeyStrand.dylib","descr":"Keystrand devices proxy","enabled":false}],
                     "mode":4,"ratio":0.5,"big":18446744073709551615,"none":null})");
    ASSERT_FALSE(source.HasParseError());
    orv::json::CopyFrom(copy, source, pool);
    EXPECT_TRUE(copy == source);
    const Value& name = copy["plugins"][0]["name"];
    EXPECT_NE(name.GetString(), source["plugins"][0]["name"].GetString());
    EXPECT_EQ(StringCapacity(name), name.GetStringLength() + 1);
  }
  // The source and its pool are gone; the copy is intact.
  EXPECT_STREQ(copy["plugins"][0]["descr"].GetString(), "Keystrand devices proxy");
  EXPECT_EQ(
      orv::json::toString(copy),
      R"({"plugins":[{"name":"libkeyStrand.dylib","descr":"Keystrand devices proxy","enabled":false}],)"
      R"("mode":4,"ratio":0.5,"big":18446744073709551615,"none":null})");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(jsonStrings, CopyGivesOwnedStringsTheAskedCapacity) {
  Document source;
  source.Parse(R"({"ip":"10.1.2.3"})");
  Value copy;
  orv::json::CopyFrom(copy, source, pool, 64);
  EXPECT_EQ(StringCapacity(copy["ip"]), 65u);
  EXPECT_EQ(StringCapacity(copy.MemberBegin()->name), 65u);
  orv::json::SetStringRaw(copy["ip"], "255.255.255.255", 15, nullptr, 0);
  EXPECT_STREQ(copy["ip"].GetString(), "255.255.255.255");
}

TEST_F(jsonStrings, CopyKeepsReferencesAsReferences) {
  static const char kLiteral[] = "not owned";
  Value source(rapidjson::kArrayType);
  source.PushBack(Value(rapidjson::StringRef(kLiteral)), pool);
  source.PushBack(Value("copied by rapidjson, long enough to leave the value", pool), pool);
  source.PushBack(Value("short", pool), pool);
  Value copy;
  orv::json::CopyFrom(copy, source, pool);
  EXPECT_EQ(copy[0].GetString(), kLiteral);
  EXPECT_NE(copy[1].GetString(), source[1].GetString());
  EXPECT_EQ(StringCapacity(copy[1]), copy[1].GetStringLength() + 1);
  EXPECT_EQ(StringCapacity(copy[2]), 6u);
  EXPECT_TRUE(copy == source);
}

TEST_F(jsonStrings, CopyOfAPartOfTheTargetItself) {
  Document d;
  d.Parse(R"({"discovery":{"filtering":[{"hardware_id":"aa:bb"}]},"mode":2})");
  Value& root = d;
  orv::json::CopyFrom(root, d["discovery"], d.GetAllocator());
  EXPECT_EQ(orv::json::toString(d), R"({"filtering":[{"hardware_id":"aa:bb"}]})");
  orv::json::CopyFrom(root, root, d.GetAllocator());
  EXPECT_EQ(orv::json::toString(d), R"({"filtering":[{"hardware_id":"aa:bb"}]})");
}

TEST_F(jsonStrings, ProhibitedAllocatorRefusesTheCopy) {
  Document source;
  source.Parse(R"({"mode":1})");
  Value target(7);
  pool.setProhibit(true);
  orv::json::CopyFrom(target, source, pool);
  EXPECT_TRUE(target.IsInt());
  EXPECT_EQ(target.GetInt(), 7);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text,
            "rapidJson: CopyFrom Allocation is prohibited from this allocator\n");
}

// Only the value that owns a buffer writes into it: a second value that
// points at the same buffer, however it was made, gets a buffer of its own.
TEST_F(jsonStrings, ValuesSharingAnOwnedBufferNeverWriteIntoIt) {
  Document parsed;
  parsed.Parse(R"(["HELLO"])");
  const struct {
    const char* how;
    std::function<Value(Value&)> second;
  } cases[] = {
      {"copying constructor", [&](Value& a) { return Value(a, pool); }},
      {"RapidJSON's CopyFrom",
       [&](Value& a) {
         Value b;
         b.CopyFrom(a, pool);
         return b;
       }},
      {"reference", [&](Value& a) { return Value(rapidjson::StringRef(a.GetString())); }},
      {"copy of a copy", [&](Value& a) { return Value(Value(a, pool), pool); }},
  };
  for (const auto& c : cases) {
    for (Value* a : {new Value(owned("HELLO", 16)), &parsed[0]}) {
      Value b = c.second(*a);
      ASSERT_STREQ(b.GetString(), "HELLO") << c.how;
      orv::json::SetString(b, "WORLD", pool);
      EXPECT_STREQ(b.GetString(), "WORLD") << c.how;
      EXPECT_STREQ(a->GetString(), "HELLO") << c.how;
      EXPECT_NE(b.GetString(), a->GetString()) << c.how;
      if (a != &parsed[0]) delete a;
    }
  }
  // Ownership moves with the value.
  Value first = owned("HELLO", 16);
  const char* buffer = first.GetString();
  Value moved;
  moved = first;  // RapidJSON's assignment moves
  orv::json::SetString(moved, "WORLD", pool);
  EXPECT_EQ(moved.GetString(), buffer);
  EXPECT_EQ(StringCapacity(moved), 16u);
}

TEST_F(jsonStrings, CopiedStringsAreIndependent) {
  Document source;
  source.Parse(R"(["abcdefghijklmnopqrstuvwxyz"])");
  Value copy;
  orv::json::CopyFrom(copy, source, pool);
  orv::json::SetStringRaw(copy[0], "changed", 7, nullptr, 0);
  EXPECT_STREQ(source[0].GetString(), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_STREQ(copy[0].GetString(), "changed");
}

}  // namespace
