#include "SettingsDialog.h"

#include "Config.h"
#include "NetworkInterfaces.h"
#include "UiScale.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListView>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QStringList>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>

#include <algorithm>

namespace orv {
namespace {

constexpr int kFilterSpacing = 7;
constexpr int kPluginNameWidth = 24;

bool usable(const NetworkInterfaceInfo& iface) { return iface.up && !iface.loopback; }

bool isIpv4(const NetworkAddress& address) {
  return address.ip.protocol() == QAbstractSocket::IPv4Protocol;
}

// Rows are chosen, never renamed: "All" is found by its text.
QStandardItem* checkableItem(const QString& text, bool checked) {
  auto* item = new QStandardItem(text);
  item->setEditable(false);
  item->setCheckable(true);
  item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
  return item;
}

}  // namespace

QString maskedAddressText(const QString& address, const QString& netmask) {
  QStringList parts = address.split('.');
  const QStringList maskParts = netmask.split('.');
  for (int i = 0; i < maskParts.size() && i < parts.size(); ++i)
    if (maskParts[i] == "0") parts[i] = "x";
  return parts.join('.');
}

QString pluginRowText(const std::string& name, const std::string& descr) {
  return QString::fromStdString(name).leftJustified(kPluginNameWidth, ' ') + '\t' +
         QString::fromStdString(descr);
}

MainWindow::Settings::Settings() : QDialog(nullptr) {
  setWindowTitle("Settings");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

  auto* mainLayout = new QVBoxLayout;
  auto* topLayout = new QVBoxLayout;
  auto* filtersLayout = new QVBoxLayout;
  filtersLayout->addSpacing(kFilterSpacing);

  const QString configured =
      QString::fromStdString(Config::instance().getString({"server", "ip"}, ""));

  topLayout->addWidget(new QLabel("Web Server Address:", this));
  addressBox_ = new QComboBox(this);
  addressBox_->addItem("Auto");
  if (configured.isEmpty()) addressBox_->setCurrentIndex(0);
  int index = 1;
  for (const NetworkInterfaceInfo& iface : networkInterfaces()) {
    if (!usable(iface)) continue;
    for (const NetworkAddress& address : iface.addresses) {
      if (!isIpv4(address)) continue;
      const QString text = address.ip.toString();
      addressBox_->addItem(text);
      if (text == configured) addressBox_->setCurrentIndex(index);
      ++index;
    }
  }
  topLayout->addWidget(addressBox_);

  topLayout->addWidget(new QLabel("Mode:", this));
  modeBox_ = new QComboBox(this);
  modeBox_->addItem("Master", kModeMaster);
  modeBox_->addItem("Slave", kModeSlave);
  modeBox_->addItem("Hybrid", kModeHybrid);
  modeBox_->setCurrentIndex(modeBox_->findData(Agent::instance().mode(), Qt::UserRole,
                                               Qt::MatchExactly | Qt::MatchCaseSensitive));
  topLayout->addWidget(modeBox_);

  addDiscoveryFilter(filtersLayout);
  filtersLayout->addSpacing(kFilterSpacing);
  addPluginsFilter(filtersLayout);
  filtersLayout->addSpacing(kFilterSpacing);

  mainLayout->addLayout(topLayout);
  mainLayout->addLayout(filtersLayout);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  for (QAbstractButton* button : buttons->buttons()) {
    button->setMinimumHeight(26);
    button->setMinimumWidth(100);
    // A widget does not own the style it is given.
    QStyle* style = QStyleFactory::create("Fusion");
    if (style) style->setParent(button);
    button->setStyle(style);
  }
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  mainLayout->addWidget(buttons);
  setLayout(mainLayout);
  resizeScaled(this, 640, 480);
}

void MainWindow::Settings::addDiscoveryFilter(QVBoxLayout* layout) {
  auto* label = new QLabel("Discovery Filter:", this);
  discoveryList_ = new QListView(this);
  discoveryList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  discoveryModel_ = new QStandardItemModel(this);

  const std::vector<std::string>& ids = Agent::instance().interfaceFilter();
  const bool all = !ids.empty() && ids.front() == "0";
  discoveryModel_->appendRow(checkableItem("All", all));

  for (const NetworkInterfaceInfo& iface : networkInterfaces()) {
    if (!usable(iface)) continue;
    const std::string hardware = iface.hardwareAddress.toStdString();
    const bool listed = std::find(ids.begin(), ids.end(), hardware) != ids.end();
    for (const NetworkAddress& address : iface.addresses) {
      if (!isIpv4(address)) continue;
      const QString text = maskedAddressText(address.ip.toString(), address.netmask.toString()) +
                           "\t(" + iface.name + ")";
      QStandardItem* item = checkableItem(text, all || listed);
      item->setEnabled(!all);
      item->setData(iface.hardwareAddress, kHardwareAddressRole);
      discoveryModel_->appendRow(item);
    }
  }

  discoveryList_->setModel(discoveryModel_);
  connect(discoveryList_, &QListView::clicked, this, &Settings::onDiscoveryRowClicked);
  // "All" toggled from the keyboard acts as a click on it.
  connect(discoveryModel_, &QStandardItemModel::itemChanged, this, [this](QStandardItem* item) {
    if (item->row() == 0) onDiscoveryRowClicked(item->index());
  });
  layout->addWidget(label);
  layout->addWidget(discoveryList_);
}

void MainWindow::Settings::addPluginsFilter(QVBoxLayout* layout) {
  auto* label = new QLabel("Plug-ins Filter:", this);
  pluginsList_ = new QListView(this);
  pluginsList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  pluginsModel_ = new QStandardItemModel(this);

  Agent::instance().getPlugins(plugins_);
  for (const PluginInfo& plugin : plugins_)
    pluginsModel_->appendRow(
        checkableItem(pluginRowText(plugin.name, plugin.descr), plugin.enabled));

  pluginsList_->setModel(pluginsModel_);
  connect(pluginsList_, &QListView::clicked, this, &Settings::onPluginRowClicked);
  // A box toggled from the keyboard counts as well: the choice is not lost.
  connect(pluginsModel_, &QStandardItemModel::itemChanged, this, [this](QStandardItem* item) {
    const auto row = static_cast<std::size_t>(item->row());
    const bool checked = item->checkState() == Qt::Checked;
    if (row >= plugins_.size() || plugins_[row].enabled == checked) return;
    pluginsChanged_ = true;
    plugins_[row].enabled = checked;
  });
  layout->addWidget(label);
  layout->addWidget(pluginsList_);
}

void MainWindow::Settings::onDiscoveryRowClicked(const QModelIndex& index) {
  QStandardItem* clicked = discoveryModel_->itemFromIndex(index);
  if (clicked == nullptr || clicked->text() != "All") return;
  const Qt::CheckState state = clicked->checkState();
  for (int row = 0; row < discoveryModel_->rowCount(); ++row) {
    QStandardItem* item = discoveryModel_->item(row);
    if (item == clicked) continue;
    item->setEnabled(state != Qt::Checked);
    item->setCheckState(state);
  }
}

void MainWindow::Settings::onPluginRowClicked(const QModelIndex& index) {
  pluginsChanged_ = true;
  const QStandardItem* item = pluginsModel_->itemFromIndex(index);
  const auto row = static_cast<std::size_t>(index.row());
  if (item != nullptr && row < plugins_.size())
    plugins_[row].enabled = item->checkState() == Qt::Checked;
}

std::string MainWindow::Settings::webServerAddress() const {
  if (addressBox_->currentIndex() == 0) return std::string();
  return addressBox_->currentText().toUtf8().toStdString();
}

int MainWindow::Settings::mode() const { return modeBox_->currentData(Qt::UserRole).toInt(); }

void MainWindow::Settings::interfaceFilter(std::vector<std::string>& out) const {
  if (discoveryModel_->item(0)->checkState() == Qt::Checked) {
    out.emplace_back("0");
    return;
  }
  for (int row = 1; row < discoveryModel_->rowCount(); ++row) {
    const QStandardItem* item = discoveryModel_->item(row);
    if (item->checkState() == Qt::Checked)
      out.push_back(item->data(kHardwareAddressRole).toString().toUtf8().toStdString());
  }
}

const std::vector<PluginInfo>* MainWindow::Settings::plugins() const {
  return pluginsChanged_ ? &plugins_ : nullptr;
}

}  // namespace orv
