#include "QBRSplashWindow.h"
#include "QBRTheme.h"
#include "Resources.h"
#include "qt_test_app.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

QBRSplashWindow::Instance* currentSplash() {
  return qobject_cast<QBRSplashWindow::Instance*>(QApplication::activeModalWidget());
}

// Light pixels as the splash draws its texts (240, 240, 240).
int lightPixels(const QImage& image, const QRect& area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 180 && c.green() > 180 && c.blue() > 180) ++n;
    }
  return n;
}

// Calls f with the splash every 20 ms while one is up; a fixed moment would
// race the window's start on a loaded machine. The tasks below wait for what
// f has seen rather than for a while, so the splash stays up until then.
template <typename F>
QTimer* whileSplashIsUp(F f) {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, [f] {
    if (auto* w = currentSplash()) f(w);
  });
  timer->start(20);
  return timer;
}

void saveScreenshot(const QImage& image, const char* name) {
  const QByteArray dir = qgetenv("ORV_SCREENSHOT_DIR");
  if (!dir.isEmpty()) image.save(QDir(QString::fromLocal8Bit(dir)).filePath(name));
}

}  // namespace

TEST(SplashWindow, ReturnsTheTaskResultAndShowsTheLastMessage) {
  orv::testing::app();
  QPixmap picture(600, 250);
  picture.fill(QColor(10, 20, 30));

  QString seen;
  std::atomic<bool> sawLast{false};
  auto* watch = whileSplashIsUp([&](QBRSplashWindow::Instance* w) {
    seen = w->message;
    if (seen == "last") sawLast = true;
  });
  std::thread::id taskThread;
  const int result =
      QBRSplashWindow::run(nullptr, QSize(600, 250), &picture, "Version 1.2.3 b4",
                           [&](QBRSplashWindow::IWindow* window) {
                             taskThread = std::this_thread::get_id();
                             window->postMessage("first");
                             window->postMessage("second");
                             window->postMessage("last");
                             orv::testing::eventually([&] { return sawLast.load(); });
                             return 42;
                           });
  delete watch;
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(sawLast);
  EXPECT_EQ(seen, "last");
  EXPECT_NE(taskThread, std::this_thread::get_id());
  orv::testing::flushDeferredDeletes();
}

TEST(SplashWindow, CannotBeClosedBeforeTheTaskEnds) {
  orv::testing::app();
  std::atomic<bool> taskDone{false};
  std::atomic<bool> checked{false};
  bool tried = false, stillOpen = false, doneWhenChecked = true;
  auto* watch = whileSplashIsUp([&](QBRSplashWindow::Instance* w) {
    if (checked) return;
    if (tried) {
      stillOpen = w->isVisible();
      doneWhenChecked = taskDone;
      checked = true;
      return;
    }
    tried = true;
    w->reject();  // what Escape does
    w->close();
  });
  const int result =
      QBRSplashWindow::run(nullptr, QSize(300, 100), nullptr, "v", [&](QBRSplashWindow::IWindow*) {
        orv::testing::eventually([&] { return checked.load(); });
        taskDone = true;
        return 7;
      });
  delete watch;
  EXPECT_TRUE(checked);
  EXPECT_TRUE(stillOpen);
  EXPECT_FALSE(doneWhenChecked);
  EXPECT_TRUE(taskDone);  // run() returned after the task
  EXPECT_EQ(result, 7);
  orv::testing::flushDeferredDeletes();
}

TEST(SplashWindow, RendersPictureVersionAndStatusLine) {
  orv::testing::app();
  orv::initAgentResources();
  const QPixmap picture(":/splash_screen");
  ASSERT_FALSE(picture.isNull());

  const QString status = "Hybrid: Looking for ORVANE Server in the network...";
  QImage shot;
  std::atomic<bool> taken{false};
  auto* watch = whileSplashIsUp([&](QBRSplashWindow::Instance* w) {
    if (shot.isNull() && w->isVisible() && w->message == status) {
      shot = w->grab().toImage();
      taken = true;
    }
  });
  QBRSplashWindow::run(nullptr, QSize(600, 250), &picture, "Version 9.8.7 b6",
                       [&](QBRSplashWindow::IWindow* window) {
                         window->postMessage(status);
                         orv::testing::eventually([&] { return taken.load(); });
                         return 0;
                       });
  delete watch;
  orv::testing::flushDeferredDeletes();
  ASSERT_FALSE(shot.isNull());
  saveScreenshot(shot, "splash.png");
  ASSERT_EQ(shot.size(), QSize(600, 250));

  // The picture fills the window: away from the texts it matches the source.
  const QImage source =
      picture.toImage().scaled(600, 250, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  int close = 0;
  for (int x = 20; x < 580; x += 40) {
    const QColor a = shot.pixelColor(x, 60), b = source.pixelColor(x, 60);
    if (std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
        std::abs(a.blue() - b.blue()) < 24)
      ++close;
  }
  EXPECT_GE(close, 12);

  // Version line right-aligned above the bold status line at the left.
  EXPECT_GT(lightPixels(shot, QRect(420, 250 - 38, 173, 18)), 20);  // version, right part
  EXPECT_GT(lightPixels(shot, QRect(7, 250 - 17, 200, 16)), 20);    // status, left part
  EXPECT_EQ(lightPixels(shot, QRect(530, 250 - 17, 60, 16)), 0);    // status ends before it
}

TEST(Theme, LivesUntilTheApplicationIsAboutToQuit) {
  auto& app = orv::testing::app();
  EXPECT_EQ(QBRTheme::instance(false), nullptr);
  setupTheme(&app);
  ASSERT_NE(QBRTheme::instance(false), nullptr);
  QBRTheme* first = QBRTheme::instance(true);
  EXPECT_EQ(first, QBRTheme::instance(false));
  QBRTheme::slotApplicationAboutToQuit();
  EXPECT_EQ(QBRTheme::instance(false), nullptr);
}

TEST(Resources, PicturesAndStyleSheetAreCompiledIn) {
  orv::testing::app();
  orv::initAgentResources();
  for (const char* name :
       {":/splash_screen", ":/app_default", ":/brindle_logo", ":/brindle_logo_dark"}) {
    EXPECT_FALSE(QPixmap(name).isNull()) << name;
  }
  QFile sheet(":/br_dark_theme");
  ASSERT_TRUE(sheet.open(QIODevice::ReadOnly));
  const QByteArray css = sheet.readAll();
  for (const char* rule : {"QPushButton", "QLineEdit", "QToolButton", "QComboBox", "QCheckBox",
                           "QToolTip", "QMenu", "QMenuBar", "QScrollBar"}) {
    EXPECT_TRUE(css.contains(rule)) << rule;
  }
}

// In the Xvfb run: no GL driver is mapped once the windows have been drawn.
// Whether an unloaded driver's globals show as a leak depends on the
// machine; whether a driver is loaded at all does not.
class NoGlDriverUnderXvfb : public ::testing::Environment {
 public:
  void TearDown() override {
    QFile maps("/proc/self/maps");
    if (!maps.open(QIODevice::ReadOnly)) return;
    for (const QByteArray& line : maps.readAll().split('\n'))
      EXPECT_FALSE(line.contains("_dri.so") || line.contains("glx-integration"))
          << line.constData();
  }
};
[[maybe_unused]] ::testing::Environment* const kNoGlDriver =
    qEnvironmentVariableIsEmpty("ORV_UNDER_XVFB")
        ? nullptr
        : ::testing::AddGlobalTestEnvironment(new NoGlDriverUnderXvfb);

// The same picture checks on a real X server: Xvfb with Qt's xcb platform;
// the about box, the settings dialog and the plug-in manager too.
TEST(SplashWindow, RendersUnderXvfb) {
  if (!qgetenv("ORV_UNDER_XVFB").isEmpty()) GTEST_SKIP() << "already the Xvfb run";
  orv::testing::app();
  const QString xvfbRun = QStandardPaths::findExecutable("xvfb-run");
  if (xvfbRun.isEmpty()) GTEST_SKIP() << "xvfb-run is not installed";
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("ORV_UNDER_XVFB", "1");
  // The windows draw without OpenGL. Left to itself, the xcb platform probes
  // GLX, loads Mesa's driver and unloads it again; what the driver keeps in
  // its globals then shows as a leak that no suppression can name.
  env.insert("QT_XCB_GL_INTEGRATION", "none");
  // libxkbcommon (xcb platform) strndup()s a buffer that holds no NUL within
  // the bound; legal, but ASan's strict string checks flag it.
  QString asan = env.value("ASAN_OPTIONS");
  asan.replace("strict_string_checks=1", "strict_string_checks=0");
  env.insert("ASAN_OPTIONS", asan);
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(xvfbRun,
              {"-a", "-s", "-screen 0 1280x1024x24", QCoreApplication::applicationFilePath(),
               "--gtest_filter=SplashWindow.RendersPictureVersionAndStatusLine:AboutBox.*:"
               "SettingsDialog.RendersLegibly:PluginManager.RendersLegibly"});
  // The child takes about 20 s on a busy machine; the bound catches a hang.
  ASSERT_TRUE(child.waitForFinished(150000));
  const QByteArray output = child.readAll();
  EXPECT_EQ(child.exitCode(), 0) << output.constData();
  EXPECT_TRUE(output.contains("[  PASSED  ]")) << output.constData();
  EXPECT_FALSE(output.contains("[  SKIPPED ]")) << output.constData();
}
