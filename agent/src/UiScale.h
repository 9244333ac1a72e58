// Window sizes and painting offsets are written for 96 dpi and multiplied by
// one factor, set once before the first window exists.
#pragma once

#include <QSize>

class QWidget;

namespace orv {

void setScaleFactor(const float& factor);
float& uiScale();

// Each converts to float, multiplies by the factor and truncates toward zero.
int scaled(int value);
QSize scaledSize(const QSize& size);
void resizeScaled(QWidget* widget, int width, int height);

}  // namespace orv
