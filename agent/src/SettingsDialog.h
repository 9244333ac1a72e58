// The settings dialog: web server address, mode, the interfaces discovery may
// use and the enabled plug-ins. It reads the current settings when built and
// only reports the user's choices; the tray applies them.
#pragma once

#include "Agent.h"
#include "MainWindow.h"

#include <QDialog>
#include <QString>

#include <string>
#include <vector>

class QComboBox;
class QListView;
class QModelIndex;
class QStandardItemModel;
class QVBoxLayout;

namespace orv {

// Role of a discovery row's hardware address (Qt::UserRole + 1).
constexpr int kHardwareAddressRole = 257;

// The address with every part whose netmask part is "0" replaced by "x".
QString maskedAddressText(const QString& address, const QString& netmask);
// A plug-in row: the name padded to 24 characters, a tab, the description.
QString pluginRowText(const std::string& name, const std::string& descr);

class MainWindow::Settings : public QDialog {
  Q_OBJECT
 public:
  Settings();

  // Empty for "Auto".
  std::string webServerAddress() const;
  // 0 when no mode is chosen.
  int mode() const;
  // Appends ["0"] when "All" is checked, else the checked rows' hardware
  // addresses in row order.
  void interfaceFilter(std::vector<std::string>& out) const;
  // The edited list once the user clicked in it, else null; valid while the
  // dialog lives.
  const std::vector<PluginInfo>* plugins() const;

  QComboBox* modeBox() const { return modeBox_; }
  QComboBox* addressBox() const { return addressBox_; }
  QListView* discoveryList() const { return discoveryList_; }
  QListView* pluginsList() const { return pluginsList_; }

 private slots:
  void onDiscoveryRowClicked(const QModelIndex& index);
  void onPluginRowClicked(const QModelIndex& index);

 private:
  void addDiscoveryFilter(QVBoxLayout* layout);
  void addPluginsFilter(QVBoxLayout* layout);

  QComboBox* modeBox_ = nullptr;
  QComboBox* addressBox_ = nullptr;
  QListView* discoveryList_ = nullptr;
  QListView* pluginsList_ = nullptr;
  QStandardItemModel* discoveryModel_ = nullptr;
  QStandardItemModel* pluginsModel_ = nullptr;
  bool pluginsChanged_ = false;
  std::vector<PluginInfo> plugins_;
};

}  // namespace orv
