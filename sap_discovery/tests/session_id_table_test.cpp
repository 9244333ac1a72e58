#include "session_id_table.h"

#include "rvlog/captured_system_log.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

std::optional<std::int32_t> none() { return std::nullopt; }

TEST(SessionIdTable, ANameKeepsTheIdOfItsLastAdd) {
  session_id_table table(4);
  const auto nobody = [](const std::string&) { return false; };
  table.remember("a", 1, nobody);
  table.remember("b", 2, nobody);
  table.remember("a", 3, nobody);
  EXPECT_EQ(table.find("a"), 3);
  EXPECT_EQ(table.find("b"), 2);
  EXPECT_EQ(table.find("c"), none());
  EXPECT_EQ(table.size(), 2u);
}

// Names given again count as young: "0" was refreshed, so "1" and "2" go.
TEST(SessionIdTable, AFullTableDropsTheOldestNamesNoLiveSessionUses) {
  session_id_table table(3);
  std::set<std::string> live;
  const auto isLive = [&live](const std::string& name) { return live.count(name) > 0; };
  for (int i = 0; i < 3; ++i) table.remember(std::to_string(i), i, isLive);
  table.remember("0", 10, isLive);
  table.remember("3", 3, isLive);
  table.remember("4", 4, isLive);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.find("1"), none());
  EXPECT_EQ(table.find("2"), none());
  EXPECT_EQ(table.find("0"), 10);
  EXPECT_EQ(table.find("4"), 4);

  // Live names stay however old they are.
  live = {"0", "3", "4", "5", "6"};
  orv::testing::CapturedSystemLog log;
  table.remember("5", 5, isLive);
  table.remember("6", 6, isLive);
  for (const char* name : {"0", "3", "4", "5", "6"}) EXPECT_TRUE(table.find(name)) << name;
  ASSERT_EQ(log.lines().size(), 1u) << "the bound is logged once";
  EXPECT_EQ(log.lines()[0].priority, 4);
  EXPECT_NE(log.lines()[0].text.find("SAP discovery: 3 live session names, more than 3\n"),
            std::string::npos)
      << log.lines()[0].text;

  // Once a session has gone, its name makes room at the next new name.
  live.erase("0");
  table.session_gone();
  table.remember("7", 7, isLive);
  EXPECT_EQ(table.find("0"), none());
  EXPECT_EQ(table.find("7"), 7);
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
