#include "UiScale.h"

#include <gtest/gtest.h>
#include <QWidget>

namespace {

class UiScale : public ::testing::Test {
 protected:
  void TearDown() override { orv::setScaleFactor(1.0f); }
};

struct ScaleCase {
  float factor;
  int value;
  int expectedValue;
  QSize size;
  QSize expectedSize;
};

TEST_F(UiScale, HelpersTruncateTowardZero) {
  const ScaleCase cases[] = {
      {1.0f, 7, 7, {600, 250}, {600, 250}},
      {0.75f, 17, 12, {600, 250}, {450, 187}},
      {1.5f, 7, 10, {600, 250}, {900, 375}},
  };
  for (const auto& c : cases) {
    orv::setScaleFactor(c.factor);
    EXPECT_FLOAT_EQ(orv::uiScale(), c.factor);
    EXPECT_EQ(orv::scaled(c.value), c.expectedValue) << c.factor;
    EXPECT_EQ(orv::scaledSize(c.size), c.expectedSize) << c.factor;
    QWidget widget;
    orv::resizeScaled(&widget, c.size.width(), c.size.height());
    EXPECT_EQ(widget.size(), c.expectedSize) << c.factor;
  }
}

TEST_F(UiScale, StartsAtOne) {
  EXPECT_FLOAT_EQ(orv::uiScale(), 1.0f);
  EXPECT_EQ(orv::scaled(7), 7);
}

}  // namespace
