// Stand-in for the UI scale helpers until the shared header is on this
// branch; same names and behaviour. Removed when it lands.
#pragma once

#include <QSize>
#include <QWidget>

namespace orv {

inline float& uiScale() {
  static float factor = 1.0f;
  return factor;
}
inline void setScaleFactor(const float& factor) { uiScale() = factor; }
inline int scaled(int value) { return static_cast<int>(static_cast<float>(value) * uiScale()); }
inline QSize scaledSize(const QSize& size) { return QSize(scaled(size.width()), scaled(size.height())); }
inline void resizeScaled(QWidget* widget, int width, int height) {
  widget->resize(scaled(width), scaled(height));
}

}  // namespace orv
