// The hidden main window that owns the tray, and the tray itself: the
// agent's only listener, which turns the agent's notifications (arriving on
// other threads) into queued signals handled on the GUI thread.
#pragma once

#include "Agent.h"
#include "RestartPolicy.h"

#include <QAction>
#include <QDialog>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPair>
#include <QSystemTrayIcon>

#include <memory>

namespace orv {

class PluginWindow;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  class Tray;
  class About;
  class Settings;

  MainWindow();
  ~MainWindow() override;

  static MainWindow* instance();
  // The tray, from the moment it serves requests: that is before its
  // construction has ended, as the start-up (splash) runs inside it.
  Tray* tray() const { return trayInService_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class Tray;
  std::unique_ptr<Tray> tray_;
  Tray* trayInService_ = nullptr;
};

class MainWindow::Tray : public QObject, public Agent::Listener {
  Q_OBJECT
 public:
  explicit Tray(QWidget* mainWindow);
  ~Tray() override;

  void attached(const std::string& address) override;
  void detached(const std::string& address) override;
  void error(const std::string& text) override;
  void engineDied() override;

  void requestMode(int mode);

  // The last balloon shown (title, text), for whoever needs to know what
  // the user was told.
  QPair<QString, QString> lastBalloon() const { return lastBalloon_; }
  QAction* openWebAppAction() const { return openWebApp_; }
  QAction* startLocalServerAction() const { return startLocalServer_; }
  QAction* titleAction() const { return title_; }
  QMenu* menu() const { return menu_; }
  // The plug-in manager window, once slotShowPluginsManager has made one.
  PluginWindow* pluginWindow() const { return pluginWindow_.get(); }

 signals:
  void signalAttachChanged(QString address, bool attached);
  void signalNotification(QString message);
  void signalEngineDied();

 public slots:
  void iconActivated(QSystemTrayIcon::ActivationReason reason);
  void messageClicked();
  void showWebApp();
  void startLocalServer();
  void quit();
  // Required by the interface; nothing here calls it yet.
  void slotModeMaster();
  // Required by the interface; nothing here calls it yet.
  void slotModeSlave();
  // Required by the interface; nothing here calls it yet.
  void slotModeHybrid();
  void slotUpdatePopupMenu();
  // Required by the interface; nothing here calls it yet.
  void slotUpdateModeMenu();
  void slotShowPluginsManager();
  void showSettings();
  void showHelpAbout();
  void showDocumentation();
  void slotAttachChanged(QString address, bool attached);
  void slotNotification(QString address);
  void slotEngineDied();

 private:
  void showBalloon(const QString& title, const QString& text);
  // Opens the attached server's web application; false while detached.
  bool openWebApp();

  QSystemTrayIcon* trayIcon_ = nullptr;
  QMenu* menu_ = nullptr;
  QIcon icon_;
  QAction* title_ = nullptr;
  QAction* openWebApp_ = nullptr;
  QAction* startLocalServer_ = nullptr;
  QAction* settings_ = nullptr;
  QAction* modeMaster_ = nullptr;
  QAction* modeSlave_ = nullptr;
  QAction* modeHybrid_ = nullptr;
  QAction* userManual_ = nullptr;
  QAction* about_ = nullptr;
  QAction* quit_ = nullptr;
  RestartPolicy restartPolicy_;
  QPair<QString, QString> lastBalloon_;
  std::unique_ptr<PluginWindow> pluginWindow_;
};

class MainWindow::About : public QDialog {
  Q_OBJECT
 public:
  About();

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A modal message box with no parent; returns exec()'s result.
int showMessageBox(QWidget* parent, const QString& title, const QString& text,
                   QMessageBox::Icon icon, QMessageBox::StandardButtons buttons);

// The first instance's handler of the single-instance requests.
void onInstanceMessage(const QByteArray& message);

}  // namespace orv
