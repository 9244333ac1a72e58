#include "entry_guard.h"

#include "rvlog/captured_system_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

struct NotAStdException {};

TEST(EntryGuard, WhateverAnEntryThrowsIsLoggedAndItsErrorValueReturned) {
  struct Case {
    const char* what;
    std::function<int()> body;
    int result;
    const char* line;  // "" for none
  };
  const Case cases[] = {
      {"returns", [] { return 1; }, 1, ""},
      {"std exception", []() -> int { throw std::runtime_error("bad text"); }, -1,
       "QXEN_Sap_Test: bad text\n"},
      {"int", []() -> int { throw 42; }, -1, "QXEN_Sap_Test: unknown failure\n"},
      {"other type", []() -> int { throw NotAStdException{}; }, -1,
       "QXEN_Sap_Test: unknown failure\n"},
  };
  for (const auto& c : cases) {
    orv::testing::CapturedSystemLog log;
    EXPECT_EQ(guarded("QXEN_Sap_Test", -1, c.body), c.result) << c.what;
    if (*c.line) {
      ASSERT_EQ(log.lines().size(), 1u) << c.what;
      EXPECT_EQ(log.lines()[0].priority, 3) << c.what;
      EXPECT_NE(log.lines()[0].text.find(c.line), std::string::npos) << log.lines()[0].text;
    } else {
      EXPECT_TRUE(log.lines().empty()) << c.what;
    }
  }
  // An entry whose error value is not -1.
  EXPECT_FALSE(guarded("QXEN_Sap_Remove", false, []() -> bool { throw NotAStdException{}; }));
}

}  // namespace
