#include "MainWindow.h"

#include "AgentSettings.h"
#include "PluginWindow.h"
#include "QSingletonApp.h"
#include "Resources.h"
#include "SettingsDialog.h"
#include "UiScale.h"

#include "rvlog/rvlog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMenuBar>
#include <QPainter>
#include <QUrl>

#include <cstdio>

namespace orv {
namespace {

MainWindow* g_mainWindow = nullptr;

constexpr int kBalloonMs = 10000;

// The address the web application was last opened for; never cleared, so
// the same server coming back does not open the browser again.
QString& lastOpenedAddress() {
  static QString address;
  return address;
}

// Without a tray host the tray is the agent's whole face and nothing of it
// shows: say so (once, as the agent builds its one tray), where whoever
// started the agent can see it.
void reportNoSystemTray() {
  const char* text =
      "No system tray is available: the agent runs without its icon and menu; end it with a "
      "signal (SIGTERM), and its engine process follows within 10 s\n";
  std::fputs(text, stderr);
  std::fflush(stderr);
  RV_LOG(RV_LOG_WARNING, "%s", text);
}

}  // namespace

// ---- MainWindow ------------------------------------------------------------

MainWindow::MainWindow() : QMainWindow(nullptr) {
  g_mainWindow = this;
  setWindowFlags((windowFlags() ^ Qt::WindowMaximizeButtonHint) | Qt::MSWindowsFixedSizeDialogHint);
  tray_ = std::make_unique<Tray>(this);
  resize(scaled(480), scaled(320));
}

MainWindow::~MainWindow() {
  trayInService_ = nullptr;
  tray_.reset();
  if (g_mainWindow == this) g_mainWindow = nullptr;
}

MainWindow* MainWindow::instance() { return g_mainWindow; }

void MainWindow::paintEvent(QPaintEvent*) {}

void MainWindow::closeEvent(QCloseEvent* event) {
  hide();
  event->ignore();
}

// ---- Tray ------------------------------------------------------------------

MainWindow::Tray::Tray(QWidget* mainWindow) : QObject(nullptr) {
  initAgentResources();
  icon_ = QIcon(":/app_default");

  menu_ = new QMenu("App", mainWindow);
  connect(menu_, &QMenu::aboutToShow, this, &Tray::slotUpdatePopupMenu);

  auto addAction = [&](const QString& text, bool enabled, void (Tray::*slot)()) {
    auto* action = new QAction(text, mainWindow);
    action->setEnabled(enabled);
    if (slot != nullptr) connect(action, &QAction::triggered, this, slot);
    menu_->addAction(action);
    return action;
  };
  title_ = addAction("Title", false, nullptr);
  menu_->addSeparator();
  openWebApp_ = addAction("Open &Web App", false, &Tray::showWebApp);
  startLocalServer_ = addAction("Start Local Server", true, &Tray::startLocalServer);
  startLocalServer_->setVisible(Agent::instance().canStartLocalServer());
  settings_ = addAction("&Settings...", true, &Tray::showSettings);
  menu_->addSeparator();
  userManual_ = addAction("&User Manual", true, &Tray::showDocumentation);
  about_ = addAction("&About", true, &Tray::showHelpAbout);
  quit_ = addAction("&Quit", true, &Tray::quit);

  trayIcon_ = new QSystemTrayIcon(mainWindow);
  trayIcon_->setContextMenu(menu_);
  trayIcon_->setToolTip("ORVANE " + appVersionText());
  trayIcon_->setIcon(icon_);

  if (auto* window = qobject_cast<QMainWindow*>(mainWindow)) window->menuBar()->addMenu(menu_);

  connect(trayIcon_, &QSystemTrayIcon::activated, this, &Tray::iconActivated);
  connect(trayIcon_, &QSystemTrayIcon::messageClicked, this, &Tray::messageClicked);

  connect(this, &Tray::signalAttachChanged, this, &Tray::slotAttachChanged, Qt::AutoConnection);
  connect(this, &Tray::signalNotification, this, &Tray::slotNotification, Qt::AutoConnection);
  connect(this, &Tray::signalEngineDied, this, &Tray::slotEngineDied, Qt::AutoConnection);

  trayIcon_->show();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) reportNoSystemTray();

  Agent::instance().addListener(this);
  // A second agent's request during the start-up is served at once.
  if (auto* window = qobject_cast<MainWindow*>(mainWindow)) window->trayInService_ = this;
  Agent::instance().initialize();
}

MainWindow::Tray::~Tray() { Agent::instance().removeListener(this); }

// Called on the DNS-SD, splash and watchdog threads: only emit.
void MainWindow::Tray::attached(const std::string& address) {
  emit signalAttachChanged(QString::fromStdString(address), true);
}
void MainWindow::Tray::detached(const std::string& address) {
  emit signalAttachChanged(QString::fromStdString(address), false);
}
void MainWindow::Tray::error(const std::string& text) {
  emit signalNotification(QString::fromStdString(text));
}
void MainWindow::Tray::engineDied() { emit signalEngineDied(); }

void MainWindow::Tray::showBalloon(const QString& title, const QString& text) {
  lastBalloon_ = qMakePair(title, text);
  trayIcon_->showMessage(title, text, QSystemTrayIcon::Information, kBalloonMs);
}

void MainWindow::Tray::slotAttachChanged(QString address, bool attached) {
  openWebApp_->setEnabled(attached);
  if (attached) {
    showBalloon("Server Found", "Attached to " + address);
    if (address != lastOpenedAddress() && openWebApp()) lastOpenedAddress() = address;
  } else {
    showBalloon("Server Lost", "Detached from " + address);
  }
}

void MainWindow::Tray::slotNotification(QString) {
  showBalloon("Server Not Found", "Could not find ORVANE server in the network");
}

void MainWindow::Tray::slotEngineDied() {
  if (restartPolicy_.tryRestart()) {
    RV_LOG(RV_LOG_INFO, "Trying to restart Engine process...\n");
    Agent::instance().startEngineProcess(Agent::instance().mode() == 1);
    return;
  }
  RV_LOG(RV_LOG_ERROR, "Engine Process dies rapidly. No further attempt to restart\n");
  showBalloon("Local Server Died",
              "No further attempts to revive local server as it crashes rapidly");
}

void MainWindow::Tray::slotUpdatePopupMenu() {
  const std::string host = Agent::instance().serverHostName();
  title_->setText(host.empty() ? QString("ORVANE - No Server Running")
                               : "ORVANE - Server on " + QString::fromStdString(host));
  startLocalServer_->setVisible(Agent::instance().canStartLocalServer());
}

void MainWindow::Tray::slotUpdateModeMenu() {
  const int mode = Agent::instance().mode();
  if (modeMaster_) modeMaster_->setChecked(mode == 1);
  if (modeSlave_) modeSlave_->setChecked(mode == 2);
  if (modeHybrid_) modeHybrid_->setChecked(mode == 4);
}

void MainWindow::Tray::showWebApp() { openWebApp(); }

bool MainWindow::Tray::openWebApp() {
  const QString address = QString::fromStdString(Agent::instance().serverAddress());
  // Detached (no server yet, or during the start-up) there is nothing to
  // open: the bare "http://" would only confuse the browser.
  if (address.isEmpty()) return false;
  QDesktopServices::openUrl(QUrl("http://" + address, QUrl::TolerantMode));
  return true;
}

void MainWindow::Tray::messageClicked() {
  if (!Agent::instance().serverAddress().empty()) showWebApp();
}

void MainWindow::Tray::startLocalServer() { Agent::instance().startEngineProcess(false); }

void MainWindow::Tray::quit() { QCoreApplication::exit(0); }

void MainWindow::Tray::iconActivated(QSystemTrayIcon::ActivationReason) {}

void MainWindow::Tray::slotModeMaster() { requestMode(1); }
void MainWindow::Tray::slotModeSlave() { requestMode(2); }
void MainWindow::Tray::slotModeHybrid() { requestMode(4); }

void MainWindow::Tray::requestMode(int mode) {
  if (!Agent::instance().setMode(mode)) return;
  showMessageBox(nullptr, "Mode Changed",
                 "Mode will be set to \"" + QString::fromUtf8(Agent::modeName(mode)) +
                     "\" next time this Agent starts",
                 QMessageBox::Information, QMessageBox::Ok);
}

// The choices take effect at the next start, except the interface filter,
// which the attached server gets at once.
void MainWindow::Tray::showSettings() {
  Settings settings;
  if (settings.exec() != QDialog::Accepted) return;
  Agent& agent = Agent::instance();
  if (agent.setServerIp(settings.webServerAddress())) {
    showMessageBox(nullptr, "Web Server Address Changed",
                   "Web Server Address will be set next time this Agent starts",
                   QMessageBox::Information, QMessageBox::Ok);
  }
  requestMode(settings.mode());
  std::vector<std::string> filter;
  settings.interfaceFilter(filter);
  agent.setInterfaceFilters(filter);
  if (const std::vector<PluginInfo>* plugins = settings.plugins()) {
    agent.setPlugins(*plugins);
    showMessageBox(nullptr, "Plug-ins Filtering Changed",
                   "Plug-ins filtering will be set next time this Agent starts",
                   QMessageBox::Information, QMessageBox::Ok);
  }
}

void MainWindow::Tray::showDocumentation() {
  QUrl url;
  url.setScheme("https");
  url.setHost(settings::kUserManualHost);
  url.setPath(settings::kUserManualPath);
  QDesktopServices::openUrl(url);
}

void MainWindow::Tray::showHelpAbout() {
  About about;
  about.exec();
}

void MainWindow::Tray::slotShowPluginsManager() {
  static QStringList pictureDirectories;
  if (pictureDirectories.isEmpty()) {
    // Without a home there is no picture folder: pictures are not offered.
    const QByteArray home = qgetenv("HOME");
    if (!home.isEmpty())
      pictureDirectories
          << QString::fromLocal8Bit(home) +
                 "/Library/Application Support/Brindle Technologies/orvane/pictures/";
  }
  pluginWindow_ = std::make_unique<PluginWindow>();
  if (const auto state = Agent::instance().getRemote("$")) pluginWindow_->updateModel(*state);
  pluginWindow_->initialize(&pictureDirectories);
  pluginWindow_->show();
}

// ---- About -----------------------------------------------------------------

MainWindow::About::About() : QDialog(nullptr) {
  setWindowTitle("About");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  resizeScaled(this, 600, 250);
}

void MainWindow::About::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int w = width();
  const int h = height();
  const QPixmap& pixmap = Agent::instance().splashPixmap();
  if (!pixmap.isNull()) painter.drawPixmap(QRect(0, 0, w, h), pixmap);
  painter.setPen(QColor(240, 240, 240, 255));
  painter.drawText(QRect(scaled(7), h - scaled(38), w - scaled(14), h), Qt::AlignRight,
                   "Version " + appVersionText());
}

// ---- helpers ---------------------------------------------------------------

int showMessageBox(QWidget* parent, const QString& title, const QString& text,
                   QMessageBox::Icon icon, QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  return box.exec();
}

void onInstanceMessage(const QByteArray& message) {
  qint32 request = -1;
  if (!readInstanceRequest(message, &request) || request != kRequestOpenWebApp) return;
  if (MainWindow* window = MainWindow::instance()) {
    if (MainWindow::Tray* tray = window->tray()) tray->showWebApp();
  }
}

}  // namespace orv
