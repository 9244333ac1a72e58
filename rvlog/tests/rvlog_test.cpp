/*
 * Tests the logging shim against a captured system log and a recording callback. Each fixture test
 * starts with nothing captured and nothing recorded. It ends by removing the callback, so routing
 * never leaks into the next test. The cases cover which priorities reach the log, the prefix,
 * category text, truncation at the buffer limit and the file name the macro passes.
 */
#include "rvlog/rvlog.h"

#include "rvlog/captured_system_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct CallbackCall {
  int priority;
  std::string file;
  int line;
  std::string message;
};
// Global because the callback is a plain function pointer with no context argument.
std::vector<CallbackCall> g_calls;

void recordCallback(int priority, const char* file, int line, const char* message) {
  g_calls.push_back({priority, file, line, message});
}

class RvLog : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
  void TearDown() override { rv_log_set_callback__(nullptr); }
  // Built before and destroyed after each test, so each test starts with no captured lines and
  // leaves syslog restored.
  orv::testing::CapturedSystemLog syslog;
};

struct PriorityCase {
  int priority;
  bool logged;
};

class RvLogPriority : public RvLog, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(RvLogPriority, WithoutCallbackOnlySyslogLevelsAreWritten) {
  const auto& c = GetParam();
  rv_log__(c.priority, "unit.cpp", 42, "hello %d\n", 7);
  if (!c.logged) {
    EXPECT_TRUE(syslog.lines().empty());
    return;
  }
  ASSERT_EQ(syslog.lines().size(), 1u);
  EXPECT_EQ(syslog.lines()[0].priority, c.priority);
  EXPECT_EQ(syslog.lines()[0].text, "In unit.cpp, line 42: hello 7\n");
}

INSTANTIATE_TEST_SUITE_P(Priorities, RvLogPriority,
                         ::testing::Values(PriorityCase{0, true}, PriorityCase{3, true},
                                           PriorityCase{4, true}, PriorityCase{6, true},
                                           PriorityCase{7, true}, PriorityCase{8, false},
                                           PriorityCase{9, false}, PriorityCase{-1, false}),
                         [](const auto& info) {
                           // Test names may not contain '-', so priority -1 is named "minus1".
                           const int p = info.param.priority;
                           return p < 0 ? "minus" + std::to_string(-p) : "p" + std::to_string(p);
                         });

TEST_F(RvLog, CallbackReceivesBareMessageAndEveryPriority) {
  rv_log_set_callback__(&recordCallback);
  rv_log__(8, "a.cpp", 3, "x=%s\n", "y");
  rv_log__(-1, "b.cpp", 4, "neg\n");
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].priority, 8);
  EXPECT_EQ(g_calls[0].file, "a.cpp");
  EXPECT_EQ(g_calls[0].line, 3);
  EXPECT_EQ(g_calls[0].message, "x=y\n");
  EXPECT_EQ(g_calls[1].priority, -1);
  EXPECT_TRUE(syslog.lines().empty());

  rv_log_set_callback__(nullptr);
  rv_log__(3, "a.cpp", 5, "back\n");
  EXPECT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(syslog.texts(), std::vector<std::string>{"In a.cpp, line 5: back\n"});
}

TEST_F(RvLog, CategoryVariantIgnoresCallbackAndAddsCategory) {
  rv_log_set_callback__(&recordCallback);
  log4c_log__("zeroconf_category", 4, "client.cpp", 10, "browse %s\n", "failed");
  log4c_log__(nullptr, 6, "client.cpp", 11, "plain\n");
  log4c_log__("cat", 8, "client.cpp", 12, "dropped\n");
  EXPECT_TRUE(g_calls.empty());
  ASSERT_EQ(syslog.lines().size(), 2u);
  EXPECT_EQ(syslog.lines()[0].priority, 4);
  EXPECT_EQ(syslog.lines()[0].text, "In client.cpp, line 10:  zeroconf_category: browse failed\n");
  EXPECT_EQ(syslog.lines()[1].text, "In client.cpp, line 11: plain\n");
}

TEST_F(RvLog, NullCategoryLogsExactlyWhatPlainVariantLogs) {
  rv_log__(6, "same.cpp", 1, "v %d\n", 1);
  log4c_log__(nullptr, 6, "same.cpp", 1, "v %d\n", 1);
  ASSERT_EQ(syslog.lines().size(), 2u);
  EXPECT_EQ(syslog.lines()[0].text, syslog.lines()[1].text);
}

TEST_F(RvLog, LongMessageIsCutAt1023Characters) {
  const std::string longText(2000, 'm');
  rv_log__(3, "long.cpp", 9, "%s", longText.c_str());
  const std::string prefix = "In long.cpp, line 9: ";
  ASSERT_EQ(syslog.lines().size(), 1u);
  const std::string text = syslog.lines()[0].text;
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(text.substr(prefix.size()), longText.substr(0, 1023 - prefix.size()));
}

// A 1100-character file name truncates the prefix itself, so both functions skip the message, and
// log4c_log__ also skips the category.
TEST_F(RvLog, PrefixFillingTheBufferLeavesMessageOut) {
  const std::string hugeName(1100, 'f');
  rv_log__(3, hugeName.c_str(), 1, "never seen\n");
  log4c_log__("cat", 3, hugeName.c_str(), 1, "never seen\n");
  ASSERT_EQ(syslog.lines().size(), 2u);
  for (const auto& line : syslog.lines()) {
    EXPECT_EQ(line.text.size(), 1023u);
    EXPECT_EQ(line.text.find("never seen"), std::string::npos);
  }
}

// The capture sink gets the text without passing through syslog, so this checks only that %s
// copied the argument rather than reading it as a format.
TEST_F(RvLog, PercentSignFromArgumentReachesLogUnchanged) {
  rv_log__(6, "p.cpp", 2, "%s\n", "100% %s %n");
  ASSERT_EQ(syslog.lines().size(), 1u);
  EXPECT_EQ(syslog.lines()[0].text, "In p.cpp, line 2: 100% %s %n\n");
}

TEST_F(RvLog, MacroPassesBaseNameAndLine) {
  // The macro call sits on the next line, so its __LINE__ is one more than here.
  const int line = __LINE__ + 1;
  RV_LOG(RV_LOG_INFO, "via macro\n");
  ASSERT_EQ(syslog.lines().size(), 1u);
  EXPECT_EQ(syslog.lines()[0].text,
            "In rvlog_test.cpp, line " + std::to_string(line) + ": via macro\n");
}

}  // namespace
