#include "UiScale.h"

#include <QWidget>

namespace orv {

float& uiScale() {
  static float factor = 1.0f;
  return factor;
}

void setScaleFactor(const float& factor) { uiScale() = factor; }

int scaled(int value) { return static_cast<int>(static_cast<float>(value) * uiScale()); }

QSize scaledSize(const QSize& size) { return QSize(scaled(size.width()), scaled(size.height())); }

void resizeScaled(QWidget* widget, int width, int height) {
  widget->resize(scaled(width), scaled(height));
}

}  // namespace orv
