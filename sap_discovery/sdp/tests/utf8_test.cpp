#include "tools/utf8.h"

#include <gtest/gtest.h>

TEST(Utf8, EmptyTextIsValid) {
  std::string text;
  EXPECT_TRUE(tools::UTF8::check_and_repair(text));
  EXPECT_TRUE(tools::UTF8::is_valid(text));
}
