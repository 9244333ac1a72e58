// Draws the agent's pictures: splash, application icon and the two logos.
// Run make_artwork.sh after changing a drawing; the PNGs are committed.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>
#include <cstdio>

namespace {

const QColor kBlue(0x2f, 0x8f, 0xe8);
const QColor kCyan(0x4f, 0xd6, 0xd0);

// The mark: a ring with three sound waves leaving it, as on the icon.
void drawMark(QPainter& p, const QPointF& c, qreal r, const QColor& ring, const QColor& waves) {
  p.save();
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(ring, r * 0.22, Qt::SolidLine, Qt::RoundCap));
  p.drawEllipse(c, r * 0.55, r * 0.55);
  for (int i = 0; i < 3; ++i) {
    const qreal rr = r * (0.85 + 0.28 * i);
    QColor w = waves;
    w.setAlphaF(1.0 - 0.25 * i);
    p.setPen(QPen(w, r * 0.09, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(c.x() - rr, c.y() - rr, 2 * rr, 2 * rr), -40 * 16, 80 * 16);
    p.drawArc(QRectF(c.x() - rr, c.y() - rr, 2 * rr, 2 * rr), 140 * 16, 80 * 16);
  }
  p.restore();
}

QImage splash() {
  QImage img(1200, 500, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient bg(0, 0, 1200, 500);
  bg.setColorAt(0, QColor(0x0b, 0x1a, 0x2e));
  bg.setColorAt(1, QColor(0x04, 0x08, 0x12));
  p.fillRect(img.rect(), bg);

  // A network of endpoints, the thing the agent looks after.
  const QPointF nodes[] = {{760, 90},  {900, 60},   {1040, 120}, {1120, 230}, {980, 260},
                           {840, 210}, {1080, 360}, {900, 360},  {760, 300}};
  const int links[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}, {4, 6},
                          {6, 7}, {7, 8}, {8, 5}, {1, 5}, {2, 4}, {7, 4}};
  p.setPen(QPen(QColor(0x2f, 0x8f, 0xe8, 90), 2));
  for (const auto& l : links) p.drawLine(nodes[l[0]], nodes[l[1]]);
  for (const auto& n : nodes) {
    QRadialGradient g(n, 16);
    g.setColorAt(0, QColor(0x7f, 0xe0, 0xff, 230));
    g.setColorAt(1, QColor(0x2f, 0x8f, 0xe8, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(n, 16, 16);
  }

  // An audio waveform across the lower half.
  QPainterPath wave;
  for (int x = 0; x <= 1200; x += 4) {
    const qreal t = x / 1200.0;
    const qreal y = 330 + 38 * qSin(t * 22) * qSin(t * 3.1 + 0.4) * (0.4 + 0.6 * t);
    x == 0 ? wave.moveTo(x, y) : wave.lineTo(x, y);
  }
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0x4f, 0xd6, 0xd0, 150), 3));
  p.drawPath(wave);

  drawMark(p, QPointF(150, 170), 70, QColor(0xf0, 0xf0, 0xf0), kCyan);

  QFont title("DejaVu Sans", 10, QFont::Bold);
  title.setPixelSize(110);
  title.setLetterSpacing(QFont::AbsoluteSpacing, 6);
  p.setFont(title);
  p.setPen(QColor(0xf0, 0xf0, 0xf0));
  p.drawText(QRectF(270, 95, 700, 140), Qt::AlignLeft | Qt::AlignVCenter, "ORVANE");

  QFont sub("DejaVu Sans", 10);
  sub.setPixelSize(30);
  p.setFont(sub);
  p.setPen(QColor(0x9f, 0xc8, 0xf0));
  p.drawText(QRectF(276, 230, 800, 44), Qt::AlignLeft | Qt::AlignVCenter,
             "AES67 / RAVENNA network agent");

  // Darker band at the bottom where the status and version lines go.
  QLinearGradient band(0, 380, 0, 500);
  band.setColorAt(0, QColor(0, 0, 0, 0));
  band.setColorAt(1, QColor(0, 0, 0, 200));
  p.fillRect(QRectF(0, 380, 1200, 120), band);
  p.end();
  return img;
}

QImage icon() {
  QImage img(256, 256, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient bg(0, 0, 256, 256);
  bg.setColorAt(0, QColor(0x15, 0x3a, 0x66));
  bg.setColorAt(1, QColor(0x06, 0x12, 0x24));
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  p.drawRoundedRect(QRectF(8, 8, 240, 240), 52, 52);
  drawMark(p, QPointF(128, 128), 78, QColor(0xf0, 0xf0, 0xf0), kCyan);
  p.end();
  return img;
}

QImage logo(bool forDarkBackground) {
  QImage img(480, 140, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor text = forDarkBackground ? QColor(0xf0, 0xf0, 0xf0) : QColor(0x14, 0x1e, 0x2c);
  // Three stacked bars, like strands of a brindle coat.
  for (int i = 0; i < 3; ++i) {
    p.setPen(Qt::NoPen);
    p.setBrush(i == 1 ? kBlue : (forDarkBackground ? kCyan : QColor(0x1d, 0x5f, 0xa0)));
    p.drawRoundedRect(QRectF(20 + i * 10, 30 + i * 30, 90 - i * 20, 20), 10, 10);
  }
  QFont f("DejaVu Sans", 10, QFont::Bold);
  f.setPixelSize(72);
  p.setFont(f);
  p.setPen(text);
  p.drawText(QRectF(130, 10, 350, 120), Qt::AlignLeft | Qt::AlignVCenter, "Brindle");
  p.end();
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  const bool ok = splash().save(dir + "/splash_screen.png") &&
                  icon().save(dir + "/app_default.png") &&
                  logo(false).save(dir + "/brindle_logo.png") &&
                  logo(true).save(dir + "/brindle_logo_dark.png");
  if (!ok) std::fprintf(stderr, "could not write the pictures into %s\n", qPrintable(dir));
  return ok ? 0 : 1;
}
