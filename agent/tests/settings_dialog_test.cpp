// The settings dialog on its own (interfaces given through the seam, offscreen)
// and through the tray, with the engine stand-in attached over HTTP.
#include "Agent.h"
#include "Config.h"
#include "MainWindow.h"
#include "NetworkInterfaces.h"
#include "QuorvexEngine.h"
#include "SettingsDialog.h"
#include "agent_test_env.h"
#include "orv/testing/engine_state.h"
#include "orv/testing/json_file.h"
#include "qt_test_app.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QNetworkInterface>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using orv::Agent;
using orv::MainWindow;
using orv::NetworkInterfaceInfo;
using Ids = std::vector<std::string>;

// Tests the settings dialog built by MainWindow::Settings: its texts and buttons, the address and
// mode combo boxes, the discovery list whose "All" row drives the interface rows, the plug-in
// list, and how it looks when drawn. FakeInterfaces puts a fixed interface list behind
// orv::setNetworkInterfaceLister for its scope; the helpers click rows as a user would, write
// check states as a short string and read back the filter the dialog would save. The tray tests
// open the dialog modally from the tray menu, where ModalDriver, polling on a timer inside that
// modal loop, applies the choices and presses a button. The saved config file and the engine's
// filters are checked afterwards. Agent and Config are process-wide singletons, so each case sets
// the filter and server ip it needs before building a dialog.
constexpr const char* kEn0 = "02:00:00:00:00:01";
constexpr const char* kEn1 = "02:00:00:00:00:02";
constexpr const char* kEn3 = "02:00:00:00:00:03";

// Both fields go through QHostAddress, which parses IPv6 text as well, so fe80::1 below becomes a
// real IPv6 address that the dialog must drop.
orv::NetworkAddress address(const char* ip, const char* netmask) {
  return {QHostAddress(QString(ip)), QHostAddress(QString(netmask))};
}

// What the dialog should make of it: loopback, down and IPv6 entries are
// left out; en1 has two IPv4 addresses; tun0 has no hardware address; en3
// repeats en0's address.
std::vector<NetworkInterfaceInfo> fakeInterfaces() {
  // Each entry is name, hardware address, two flags and addresses; lo is the only entry with the
  // second flag set and en2 the only one with the first flag cleared, which matches the loopback
  // and down cases the comment names.
  return {
      {"lo", "00:00:00:00:00:00", true, true, {address("127.0.0.1", "255.0.0.0")}},
      {"en0",
       kEn0,
       true,
       false,
       {address("fe80::1", "ffff:ffff:ffff:ffff::"), address("192.168.1.20", "255.255.255.0")}},
      {"en1",
       kEn1,
       true,
       false,
       {address("10.0.3.7", "255.255.254.0"), address("10.0.4.9", "255.255.255.0")}},
      {"en2", "02:00:00:00:00:09", false, false, {address("172.16.0.5", "255.255.0.0")}},
      {"tun0", "", true, false, {address("100.64.0.1", "255.255.255.255")}},
      {"en3", kEn3, true, false, {address("192.168.1.20", "255.255.255.0")}},
  };
}

const QStringList kFakeRows = {
    "All",
    "192.168.1.x\t(en0)",
    "10.0.3.x\t(en1)",
    "10.0.4.x\t(en1)",
    "100.64.0.1\t(tun0)",
    "192.168.1.x\t(en3)",
};

// The interfaces through the seam for as long as the object lives.
struct FakeInterfaces {
  FakeInterfaces() { orv::setNetworkInterfaceLister(fakeInterfaces); }
  // An empty function is set back when the object dies, so the fixed list lasts only as long as
  // the fixture or local that holds it.
  ~FakeInterfaces() { orv::setNetworkInterfaceLister({}); }
};

// qobject_cast yields null for any other model type, and no caller checks, so every caller relies
// on the dialog's lists using a QStandardItemModel.
QStandardItemModel* modelOf(QListView* list) {
  return qobject_cast<QStandardItemModel*>(list->model());
}

// kBox clicks the check indicator, kText clicks the row's text and kSpace presses the space bar on
// the current row.
enum How { kBox, kText, kSpace };

// A mouse click on a row, on its check box or on its text, as a user makes it.
void clickRow(QListView* list, int row, bool onBox) {
  const QModelIndex index = list->model()->index(row, 0);
  // Scrolling first keeps visualRect inside the viewport; a row below the fold would otherwise get
  // a click point outside the visible area.
  list->scrollTo(index);
  QStyleOptionViewItem option;
  option.initFrom(list);
  option.rect = list->visualRect(index);
  // The option is set up like the delegate's for a checkable item with text, so the style returns
  // the indicator rectangle the delegate actually paints.
  option.features |= QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
  option.text = index.data().toString();
  const QRect box =
      list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list);
  // The text click lands 10 pixels left of the row's right edge, level with the box, far enough
  // from the indicator that it only selects the row.
  const QPoint at = onBox ? box.center() : QPoint(option.rect.right() - 10, box.center().y());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

// The row's box toggled as a user does it: a click on the box, a click on
// the text (no toggle) or the space bar on the current row.
void toggleRow(QListView* list, int row, How how) {
  // clickRow returns void, so returning its call simply ends the function for the two mouse cases.
  if (how != kSpace) return clickRow(list, row, how == kBox);
  list->setCurrentIndex(list->model()->index(row, 0));
  QTest::keyClick(list, Qt::Key_Space);
}

// First match by prefix, or -1: plug-in rows begin with the file name, so "libheraldscan" finds
// "libheraldscan.dylib     \t...".
int rowOf(QListView* list, const QString& prefix) {
  QStandardItemModel* model = modelOf(list);
  for (int row = 0; row < model->rowCount(); ++row)
    if (model->item(row)->text().startsWith(prefix)) return row;
  return -1;
}

// Each row as 'C'/'u' (checked or not), lower case when disabled.
std::string rowStates(QListView* list) {
  std::string states;
  QStandardItemModel* model = modelOf(list);
  for (int row = 0; row < model->rowCount(); ++row) {
    const QStandardItem* item = model->item(row);
    const char c = item->checkState() == Qt::Checked ? 'C' : 'U';
    // Adding 'a' - 'A' lowers the letter, so "Cccccc" reads as "All" checked and enabled with the
    // five interface rows checked but disabled.
    states += item->isEnabled() ? c : static_cast<char>(c + ('a' - 'A'));
  }
  return states;
}

// The dialog fills the vector as an out parameter; the cases show {"0"} when "All" is checked and
// one hardware id per checked row otherwise.
Ids filterOf(const MainWindow::Settings& dialog) {
  Ids ids;
  dialog.interfaceFilter(ids);
  return ids;
}

// processEvents lets the show take effect, and doItemsLayout forces each list's layout so
// visualRect returns real geometry before any click.
void showAndLayOut(QWidget& widget) {
  widget.show();
  QCoreApplication::processEvents();
  for (QListView* list : widget.findChildren<QListView*>()) list->doItemsLayout();
}

// A fresh home with plug-in files in the per-user plug-in folder.
class SettingsDialog : public ::testing::Test {
 protected:
  // Each test gets a fresh application, a config with mode 4 loaded into the Config singleton, and
  // four plug-in files whose single byte of content does not matter, only their names.
  void SetUp() override {
    orv::testing::app();
    home_.writeConfig(R"({"mode":4})");
    orv::Config::instance().load(nullptr);
    for (const char* file : {"libbeaconscan.dylib", "libproxy_quillmesh.dylib",
                             "libproxy_o_cinderlock.dylib", "libheraldscan.dylib"})
      std::ofstream(home_.base() + "/plugins/" + file) << "x";
  }
  orv::testing::AgentHome home_;
  // Declared after home_, so the fixed interfaces are installed after the home exists and removed
  // before it goes away.
  FakeInterfaces interfaces_;
};

// Masking keeps an address part where the netmask part is not "0" and writes x where it is; parts
// past the netmask's length stay, so "0.0" masks only 10 and 1 of 10.1.2.3. Plug-in names are
// padded with blanks to 24 characters before the tab: 19 + 5 = 24, libproxy_quillmesh.dylib is
// exactly 24, and the 27-character name is neither cut nor padded.
TEST(SettingsDialogText, MaskedAddressesAndPluginRows) {
  struct Mask {
    const char* address;
    const char* netmask;
    const char* text;
  };
  const Mask masks[] = {
      {"192.168.1.20", "255.255.255.0", "192.168.1.x"},
      {"10.0.3.7", "255.255.254.0", "10.0.3.x"},  // only "0" parts are masked
      {"10.1.2.3", "255.0.0.0", "10.x.x.x"},
      {"100.64.0.1", "255.255.255.255", "100.64.0.1"},
      {"10.1.2.3", "0.0", "x.x.2.3"},  // parts beyond the netmask's stay
      {"10.1", "255.0.0.0", "10.x"},
  };
  for (const auto& m : masks)
    EXPECT_EQ(orv::maskedAddressText(m.address, m.netmask), m.text) << m.address;

  struct Row {
    const char* name;
    const char* text;
  };
  const Row rows[] = {
      {"libbeaconscan.dylib", "libbeaconscan.dylib     \tD"},  // 19 characters: 5 blanks
      {"libproxy_quillmesh.dylib", "libproxy_quillmesh.dylib\tD"},
      {"libproxy_o_cinderlock.dylib", "libproxy_o_cinderlock.dylib\tD"},
      {"", "                        \tD"},
  };
  for (const auto& r : rows) EXPECT_EQ(orv::pluginRowText(r.name, "D"), r.text) << r.name;
}

TEST_F(SettingsDialog, WidgetsTextsAndButtons) {
  MainWindow::Settings dialog;
  EXPECT_EQ(dialog.windowTitle(), "Settings");
  EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
  EXPECT_EQ(dialog.size(), QSize(640, 480));
  QStringList labels;
  for (QLabel* label : dialog.findChildren<QLabel*>()) labels << label->text();
  EXPECT_EQ(labels,
            (QStringList{"Web Server Address:", "Mode:", "Discovery Filter:", "Plug-ins Filter:"}));

  QStringList addresses;
  for (int i = 0; i < dialog.addressBox()->count(); ++i) {
    addresses << dialog.addressBox()->itemText(i);
    // No item carries data, so the chosen address must come from the item's text.
    EXPECT_FALSE(dialog.addressBox()->itemData(i).isValid()) << i;
  }
  EXPECT_EQ(addresses, (QStringList{"Auto", "192.168.1.20", "10.0.3.7", "10.0.4.9", "100.64.0.1",
                                    "192.168.1.20"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dialog.modeBox()->itemText(i), (QStringList{"Master", "Slave", "Hybrid"}[i]));
    // The item data, not the index, carries the mode value: Master 1, Slave 2, Hybrid 4.
    EXPECT_EQ(dialog.modeBox()->itemData(i, Qt::UserRole), (QList<int>{1, 2, 4}[i]));
  }

  QStandardItemModel* discovery = modelOf(dialog.discoveryList());
  QStringList rows;
  for (int row = 0; row < discovery->rowCount(); ++row) {
    rows << discovery->item(row)->text();
    EXPECT_TRUE(discovery->item(row)->isCheckable()) << row;
  }
  EXPECT_EQ(rows, kFakeRows);
  // Hardware addresses of the rows after "All": en1's two rows share kEn1, and tun0's row holds an
  // empty string.
  const QStringList hardware = {kEn0, kEn1, kEn1, "", kEn3};
  for (int row = 1; row < discovery->rowCount(); ++row)
    EXPECT_EQ(discovery->item(row)->data(orv::kHardwareAddressRole).toString(), hardware[row - 1]);

  QStandardItemModel* plugins = modelOf(dialog.pluginsList());
  ASSERT_EQ(plugins->rowCount(), 4);
  const int beacon = rowOf(dialog.pluginsList(), "libbeaconscan.dylib");
  ASSERT_GE(beacon, 0);
  EXPECT_EQ(plugins->item(beacon)->text(),
            "libbeaconscan.dylib     \tDefault Device discovery via Bonjour");
  // With no plug-in settings in the config, beaconscan starts checked and heraldscan unchecked.
  EXPECT_EQ(plugins->item(beacon)->checkState(), Qt::Checked);
  const int herald = rowOf(dialog.pluginsList(), "libheraldscan.dylib");
  EXPECT_EQ(plugins->item(herald)->checkState(), Qt::Unchecked);

  const auto* box = dialog.findChild<QDialogButtonBox*>();
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->buttons().size(), 2);
  for (QAbstractButton* button : box->buttons()) {
    EXPECT_EQ(button->minimumHeight(), 26);
    EXPECT_EQ(button->minimumWidth(), 100);
    // Each dialog button has a style of its own, different from the dialog's and from the other
    // button's.
    EXPECT_NE(button->style(), dialog.style());
  }
  EXPECT_NE(box->button(QDialogButtonBox::Ok)->style(),
            box->button(QDialogButtonBox::Cancel)->style());

  // Cancel and Ok give the dialog's results.
  showAndLayOut(dialog);
  // Clicking a button hides the dialog, so it is shown and laid out again before the Ok click.
  QTest::mouseClick(box->button(QDialogButtonBox::Cancel), Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  showAndLayOut(dialog);
  QTest::mouseClick(box->button(QDialogButtonBox::Ok), Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(SettingsDialog, DiscoveryFilterAndAddressCases) {
  struct Click {
    int row;
    How how;
  };
  struct Case {
    const char* what;
    // Set on the agent before the dialog is built; the dialog reads its initial check states from
    // it.
    Ids agentFilter;
    std::string configuredIp;
    std::vector<Click> clicks;
    int pickAddress;     // index to pick, -1: none
    std::string states;  // rows as rowStates() writes them, after the clicks
    Ids filter;
    int currentAddress;
    std::string address;
  };
  const Case cases[] = {
      {"all", {"0"}, "", {}, -1, "Cccccc", {"0"}, 0, ""},
      {"empty list", {}, "", {}, -1, "UUUUUU", {}, 0, ""},
      {"All off", {"0"}, "", {{0, kBox}}, -1, "UUUUUU", {}, 0, ""},
      {"All off from the keyboard", {"0"}, "", {{0, kSpace}}, -1, "UUUUUU", {}, 0, ""},
      {"a row from the keyboard", {}, "", {{4, kSpace}}, -1, "UUUUCU", {""}, 0, ""},
      {"All off and on", {"0"}, "", {{0, kBox}, {0, kBox}}, -1, "Cccccc", {"0"}, 0, ""},
      {"All on over other choices", {kEn0}, "", {{2, kBox}, {0, kBox}}, -1, "Cccccc", {"0"}, 0, ""},
      {"two interfaces in row order",
       {"0"},
       "",
       {{0, kBox}, {2, kBox}, {1, kBox}},
       -1,
       "UCCUUU",
       {kEn0, kEn1},
       0,
       ""},
      {"two rows of one interface",
       {},
       "",
       {{3, kBox}, {2, kBox}},
       -1,
       "UUCCUU",
       {kEn1, kEn1},
       0,
       ""},
      {"configured interface", {kEn1}, "10.0.4.9", {}, -1, "UUCCUU", {kEn1, kEn1}, 3, "10.0.4.9"},
      {"row text clicked", {kEn1}, "", {{1, kText}, {2, kText}}, -1, "UUCCUU", {kEn1, kEn1}, 0, ""},
      {"no hardware address", {""}, "", {}, -1, "UUUUCU", {""}, 0, ""},
      {"unchecking a row", {kEn0, kEn3}, "", {{5, kBox}}, -1, "UCUUUU", {kEn0}, 0, ""},
      {"last equal address wins", {}, "192.168.1.20", {}, -1, "UUUUUU", {}, 5, "192.168.1.20"},
      {"unknown address keeps Auto", {}, "203.0.113.5", {}, -1, "UUUUUU", {}, 0, ""},
      {"address picked", {}, "203.0.113.5", {}, 2, "UUUUUU", {}, 2, "10.0.3.7"},
      {"Auto picked", {}, "10.0.3.7", {}, 0, "UUUUUU", {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Agent::instance().setInterfaceFilters(c.agentFilter);
    orv::Config::instance().setString({"server", "ip"}, c.configuredIp);
    MainWindow::Settings dialog;
    showAndLayOut(dialog);
    for (const Click& click : c.clicks) toggleRow(dialog.discoveryList(), click.row, click.how);
    if (c.pickAddress >= 0) dialog.addressBox()->setCurrentIndex(c.pickAddress);
    EXPECT_EQ(rowStates(dialog.discoveryList()), c.states);
    EXPECT_EQ(filterOf(dialog), c.filter);
    EXPECT_EQ(dialog.addressBox()->currentIndex(), c.currentAddress);
    EXPECT_EQ(dialog.webServerAddress(), c.address);
    // No plug-in row was touched in any case, so plugins() reports nothing.
    EXPECT_EQ(dialog.plugins(), nullptr);
  }
}

// plugins() stays null until a click lands on the plug-in list, even one on the text that toggles
// nothing; after that it reports all four files with their enabled flags.
TEST_F(SettingsDialog, PluginClicks) {
  struct Click {
    const char* plugin;
    How how;
  };
  struct Case {
    const char* what;
    std::vector<Click> clicks;
    bool reported;
    std::vector<std::string> enabled;  // names enabled in the report
  };
  const Case cases[] = {
      {"no click", {}, false, {}},
      {"text clicked, nothing toggled",
       {{"libheraldscan", kText}},
       true,
       {"libbeaconscan.dylib", "libproxy_quillmesh.dylib", "libproxy_o_cinderlock.dylib"}},
      {"one enabled, one disabled",
       {{"libheraldscan", kBox}, {"libbeaconscan", kSpace}},
       true,
       {"libheraldscan.dylib", "libproxy_quillmesh.dylib", "libproxy_o_cinderlock.dylib"}},
      {"space bar alone",
       {{"libheraldscan", kSpace}},
       true,
       {"libbeaconscan.dylib", "libheraldscan.dylib", "libproxy_quillmesh.dylib",
        "libproxy_o_cinderlock.dylib"}},
      {"toggled back",
       {{"libproxy_quillmesh", kBox}, {"libproxy_quillmesh", kBox}},
       true,
       {"libbeaconscan.dylib", "libproxy_quillmesh.dylib", "libproxy_o_cinderlock.dylib"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MainWindow::Settings dialog;
    showAndLayOut(dialog);
    for (const Click& click : c.clicks) {
      const int row = rowOf(dialog.pluginsList(), click.plugin);
      ASSERT_GE(row, 0);
      toggleRow(dialog.pluginsList(), row, click.how);
    }
    const std::vector<orv::PluginInfo>* plugins = dialog.plugins();
    ASSERT_EQ(plugins != nullptr, c.reported);
    if (!plugins) continue;
    ASSERT_EQ(plugins->size(), 4u);
    std::vector<std::string> enabled;
    // Walking a fixed name order makes the expected list independent of the report's own order;
    // "space bar alone" enables heraldscan, so all four names appear.
    for (const auto& name : {"libbeaconscan.dylib", "libheraldscan.dylib",
                             "libproxy_quillmesh.dylib", "libproxy_o_cinderlock.dylib"})
      for (const auto& p : *plugins)
        if (p.name == name && p.enabled) enabled.push_back(p.name);
    EXPECT_EQ(enabled, c.enabled);
    // The list keeps the rows' order, and each row's text its entry.
    for (std::size_t i = 0; i < plugins->size(); ++i)
      EXPECT_EQ(modelOf(dialog.pluginsList())->item(static_cast<int>(i))->text(),
                orv::pluginRowText((*plugins)[i].name, (*plugins)[i].descr));
  }
}

// No row of either list can be renamed: a double click or F2 opens no
// editor, and "All" keeps driving the other rows.
TEST_F(SettingsDialog, RowsAreNotEditable) {
  // With "All" checked the other discovery rows are disabled, and the editing attempts must still
  // leave "All" and its effect intact.
  Agent::instance().setInterfaceFilters({"0"});
  MainWindow::Settings dialog;
  showAndLayOut(dialog);
  for (QListView* list : {dialog.discoveryList(), dialog.pluginsList()}) {
    QStandardItemModel* model = modelOf(list);
    ASSERT_GT(model->rowCount(), 0);
    for (int row = 0; row < model->rowCount(); ++row) {
      SCOPED_TRACE(model->item(row)->text().toStdString());
      EXPECT_FALSE(model->item(row)->flags().testFlag(Qt::ItemIsEditable));
      const QModelIndex index = model->index(row, 0);
      list->setCurrentIndex(index);
      QTest::keyClick(list, Qt::Key_F2);
      const QRect rect = list->visualRect(index);
      // The double click hits the text, not the check box, where an editable item would open its
      // editor.
      QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                         QPoint(rect.right() - 10, rect.center().y()));
      EXPECT_EQ(list->indexWidget(index), nullptr);
      EXPECT_TRUE(list->findChildren<QLineEdit*>().isEmpty());
    }
  }
  EXPECT_EQ(modelOf(dialog.discoveryList())->item(0)->text(), "All");
}

// An interface without a hardware address (a tunnel) is chosen, saved and
// found again at the next start.
TEST_F(SettingsDialog, InterfaceWithoutHardwareAddressRoundTrips) {
  Agent::instance().setInterfaceFilters({"0"});
  Ids chosen;
  {
    MainWindow::Settings dialog;
    showAndLayOut(dialog);
    // "All" is cleared first, since the interface rows stay disabled while it is checked; row 4 is
    // tun0.
    clickRow(dialog.discoveryList(), 0, true);
    clickRow(dialog.discoveryList(), 4, true);
    chosen = filterOf(dialog);
  }
  ASSERT_EQ(chosen, Ids{""});
  // Setting the filter on the agent writes it to the config file, read back below as JSON.
  EXPECT_TRUE(Agent::instance().setInterfaceFilters(chosen));
  // Not const: a missing key reads as null, where a const read aborts.
  auto saved = orv::testing::readJsonFile(home_.configFile());
  EXPECT_EQ(saved["discovery"]["filtering"], nlohmann::json::parse(R"([{"hardware_id":""}])"));

  // reset and load make Config read the file again, as at a new start.
  orv::Config::instance().reset();
  orv::Config::instance().load(nullptr);
  EXPECT_EQ(Agent::readInterfaceFilter(), Ids{""});
  MainWindow::Settings dialog;
  // The dialog is not even shown here; its rows are built from the reloaded filter, checking only
  // tun0's row.
  EXPECT_EQ(rowStates(dialog.discoveryList()), "UUUUCU");
}

// The running mode decides the current item; each mode in its own process,
// since the agent reads its mode once.
class SettingsDialogMode : public ::testing::TestWithParam<std::pair<int, int>> {};

// Each parameter pairs a running mode with the expected current index; modes other than 1, 2 and 4
// leave no current item and mode() returns 0. Index 1 always gives 2.
TEST_P(SettingsDialogMode, CurrentItemFollowsTheRunningMode) {
  orv::testing::app();
  orv::testing::AgentHome home;
  const auto [mode, current] = GetParam();
  home.writeConfig("{\"mode\":" + std::to_string(mode) + "}");
  orv::Config::instance().load(nullptr);
  ASSERT_EQ(Agent::instance().mode(), mode);
  FakeInterfaces interfaces;
  MainWindow::Settings dialog;
  EXPECT_EQ(dialog.modeBox()->currentIndex(), current);
  EXPECT_EQ(dialog.mode(), current < 0 ? 0 : mode);
  dialog.modeBox()->setCurrentIndex(1);
  EXPECT_EQ(dialog.mode(), 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, SettingsDialogMode,
                         ::testing::Values(std::make_pair(1, 0), std::make_pair(2, 1),
                                           std::make_pair(4, 2), std::make_pair(3, -1),
                                           std::make_pair(0, -1), std::make_pair(-2, -1)),
                         [](const auto& info) {
                           const int mode = info.param.first;
                           // A negative mode is named "minus2", since test names may hold only
                           // letters, digits and underscores.
                           return (mode < 0 ? "minus" + std::to_string(-mode)
                                            : std::to_string(mode));
                         });

// Pixels that stand out from the background: text and frames.
int contrastingPixels(const QImage& image, const QRect& area, const QColor& background) {
  int n = 0;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(qGray(c.rgb()) - qGray(background.rgb())) > 100) ++n;
    }
  return n;
}

// Offscreen, and (through SplashWindow.RendersUnderXvfb) on a real X server.
TEST_F(SettingsDialog, RendersLegibly) {
  // A kEn1 filter leaves "All" unchecked, so the interface rows are drawn enabled with two of them
  // checked.
  Agent::instance().setInterfaceFilters({kEn1});
  MainWindow::Settings dialog;
  showAndLayOut(dialog);
  const QImage shot = dialog.grab().toImage();
  const QByteArray dir = qgetenv("ORV_SCREENSHOT_DIR");
  // The shot is saved only when ORV_SCREENSHOT_DIR is set.
  if (!dir.isEmpty()) shot.save(QString::fromLocal8Bit(dir) + "/settings.png");
  ASSERT_EQ(shot.size(), QSize(640, 480));

  // Maps a widget-local rectangle into dialog coordinates, which are the image's coordinates since
  // the whole dialog was grabbed.
  auto inDialog = [&](QWidget* widget, QRect rect) {
    return QRect(widget->mapTo(&dialog, rect.topLeft()), rect.size());
  };
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    const QRect area = inDialog(label, label->rect());
    EXPECT_GT(contrastingPixels(shot, area, label->palette().color(label->backgroundRole())), 20)
        << label->text().toStdString();
  }
  for (QListView* list : {dialog.discoveryList(), dialog.pluginsList()}) {
    const QColor base = list->palette().color(QPalette::Base);
    for (int row = 0; row < list->model()->rowCount(); ++row) {
      const QRect area = inDialog(list->viewport(), list->visualRect(list->model()->index(row, 0)));
      // Rows scrolled out of the viewport are not drawn, so they are skipped rather than failed.
      if (!list->viewport()->rect().contains(list->visualRect(list->model()->index(row, 0))))
        continue;
      EXPECT_GT(contrastingPixels(shot, area, base), 20) << row;
      // The text after the tab is drawn too, right of the first 24 columns.
      const QRect right(area.left() + area.width() / 3, area.top(), area.width() / 3,
                        area.height());
      // Only plug-in rows have text after the tab; the middle third of the row is where it starts.
      if (list == dialog.pluginsList()) {
        EXPECT_GT(contrastingPixels(shot, right, base), 5) << row;
      }
    }
  }
  for (QComboBox* box : {dialog.addressBox(), dialog.modeBox()}) {
    // Trimming 4, 2 and 24 pixels keeps the count to the current item's text rather than the frame
    // and the right-hand part of the box.
    const QRect area = inDialog(box, box->rect().adjusted(4, 2, -24, -2));
    EXPECT_GT(contrastingPixels(shot, area, box->palette().color(QPalette::Button)), 20);
  }
  for (QAbstractButton* button : dialog.findChild<QDialogButtonBox*>()->buttons()) {
    EXPECT_GE(button->width(), 100);
    EXPECT_GE(button->height(), 26);
    const QRect area = inDialog(button, button->rect().adjusted(6, 6, -6, -6));
    EXPECT_GT(contrastingPixels(shot, area, button->palette().color(QPalette::Button)), 20);
  }
}

// ---- through the tray ------------------------------------------------------

using orv::testing::enginePort;

// The interface filters the engine currently holds, read from its config.
nlohmann::json engineFilters() { return orv::testing::engineConfig()["interface_filters"]; }

// Answers the modal windows as they come: the settings dialog gets the
// test's choices, each message box is noted and closed with Ok.
class ModalDriver {
 public:
  // The dialog and message boxes run modal loops that block the caller, so a 30 ms timer, which
  // still fires inside those loops, does the answering.
  explicit ModalDriver(std::function<void(MainWindow::Settings&)> onSettings)
      : onSettings_(std::move(onSettings)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { step(); });
    timer_.start(30);
  }
  QStringList boxes;
  int dialogs = 0;

 private:
  void step() {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* settings = qobject_cast<MainWindow::Settings*>(modal)) {
      // The same dialog is seen on every tick while open; the choices are applied once only.
      if (settings == lastSettings_) return;
      lastSettings_ = settings;
      ++dialogs;
      // Lays the lists out so clickRow gets real row geometry inside the callback.
      for (QListView* list : settings->findChildren<QListView*>()) list->doItemsLayout();
      onSettings_(*settings);
      // A failed expectation must not leave the dialog waiting.
      if (settings->isVisible()) settings->reject();
    } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      // Each box is recorded as "title / text", checked to be an informational, parentless box
      // with only Ok, and closed with Ok.
      boxes << box->windowTitle() + " / " + box->text();
      EXPECT_EQ(box->icon(), QMessageBox::Information);
      EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
      EXPECT_EQ(box->parent(), nullptr);
      box->button(QMessageBox::Ok)->click();
    }
  }
  std::function<void(MainWindow::Settings&)> onSettings_;
  // Owned by the driver, so polling stops when the driver leaves its scope.
  QTimer timer_;
  QObject* lastSettings_ = nullptr;
};

void press(MainWindow::Settings& dialog, QDialogButtonBox::StandardButton which) {
  QTest::mouseClick(dialog.findChild<QDialogButtonBox*>()->button(which), Qt::LeftButton);
}

TEST(SettingsThroughTheTray, AppliesChoicesInOrderAndTellsTheEngine) {
  const char* ifname = std::getenv("ORV_IF_LOCAL");
  // ORV_IF_LOCAL names the interface of the tests' network namespace; without it the test cannot
  // run.
  if (ifname == nullptr) GTEST_SKIP() << "needs the tests' network namespace";
  orv::testing::app();
  // Slave: the start-up finds no server, then the engine stand-in is
  // attached as DNS-SD would attach it.
  orv::testing::useConfig(R"({"mode":2,"server":{"ip":"127.0.0.1"}})");
  const std::string configFile = orv::Config::instance().configFile();
  orv::testing::UrlCatcher browser;
  MainWindow window;
  MainWindow::Tray* tray = window.tray();
  ASSERT_NE(tray, nullptr);
  // Starts the engine library, which must return 0; its port is then announced so the agent can
  // attach to it.
  ASSERT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
  const int port = enginePort();
  ASSERT_GT(port, 0);
  orv::testing::announce("_orvane_settings", "settings.local", "127.0.0.1",
                         static_cast<unsigned short>(port));
  // The tray's web app action becomes enabled once the agent has attached; this waits up to 5000
  // ms.
  ASSERT_TRUE(orv::testing::waitFor([&] { return tray->openWebAppAction()->isEnabled(); }, 5000));
  // Before any choice the engine holds an empty filter list.
  ASSERT_EQ(engineFilters(), nlohmann::json::array());

  QAction* settingsEntry = nullptr;
  for (QAction* action : tray->menu()->actions())
    if (action->text() == "&Settings...") settingsEntry = action;
  ASSERT_NE(settingsEntry, nullptr);

  // The veth of the tests' namespace, as the platform lists it.
  const QString vethMac = QNetworkInterface::interfaceFromName(ifname).hardwareAddress();
  std::string sysMac;
  // The kernel's own record of the address, compared in lower case with what Qt lists.
  std::ifstream(std::string("/sys/class/net/") + ifname + "/address") >> sysMac;
  ASSERT_FALSE(vethMac.isEmpty());
  EXPECT_EQ(vethMac.toLower().toStdString(), sysMac);
  // The veth's row text: the masked address, tab and interface name.
  const QString vethRow = QString("198.18.0.x\t(") + ifname + ")";

  std::vector<orv::PluginInfo> chosenPlugins;
  {
    ModalDriver driver([&](MainWindow::Settings& dialog) {
      EXPECT_EQ(dialog.modeBox()->currentText(), "Slave");
      EXPECT_EQ(dialog.addressBox()->currentText(), "Auto");  // 127.0.0.1 is not listed
      const int veth = rowOf(dialog.discoveryList(), vethRow);
      ASSERT_GT(veth, 0);
      EXPECT_EQ(modelOf(dialog.discoveryList())->item(veth)->data(orv::kHardwareAddressRole),
                vethMac);
      dialog.addressBox()->setCurrentIndex(dialog.addressBox()->findText("198.18.0.1"));
      dialog.modeBox()->setCurrentIndex(dialog.modeBox()->findText("Master"));
      clickRow(dialog.discoveryList(), 0, true);  // "All" off
      clickRow(dialog.discoveryList(), veth, true);
      const int herald = rowOf(dialog.pluginsList(), "libheraldscan.dylib");
      ASSERT_GE(herald, 0);
      clickRow(dialog.pluginsList(), herald, true);
      ASSERT_NE(dialog.plugins(), nullptr);
      // Copied before Ok, since the dialog is gone once it closes.
      chosenPlugins = *dialog.plugins();
      press(dialog, QDialogButtonBox::Ok);
    });
    // trigger() returns only after the modal dialog and every box have closed.
    settingsEntry->trigger();
    EXPECT_EQ(driver.dialogs, 1);
    // One box each for address, mode and plug-ins, in that order; the discovery filter gets none.
    EXPECT_EQ(
        driver.boxes,
        (QStringList{"Web Server Address Changed / Web Server Address will be set next time this "
                     "Agent starts",
                     "Mode Changed / Mode will be set to \"Master\" next time this Agent starts",
                     "Plug-ins Filtering Changed / Plug-ins filtering will be set next time this "
                     "Agent starts"}));
  }
  // Not const: a missing key reads as null, where a const read aborts.
  auto saved = orv::testing::readJsonFile(configFile);
  EXPECT_EQ(saved["mode"], 1);
  EXPECT_EQ(saved["server"]["ip"], "198.18.0.1");
  EXPECT_EQ(saved["discovery"]["filtering"],
            nlohmann::json::array({{{"hardware_id", vethMac.toStdString()}}}));
  nlohmann::json plugins = nlohmann::json::array();
  for (const auto& p : chosenPlugins)
    plugins.push_back({{"name", p.name}, {"descr", p.descr}, {"enabled", p.enabled}});
  EXPECT_EQ(saved["plugins"], plugins);
  bool heraldEnabled = false;
  for (const auto& p : chosenPlugins) heraldEnabled |= p.name == "libheraldscan.dylib" && p.enabled;
  EXPECT_TRUE(heraldEnabled);
  const nlohmann::json vethFilter =
      nlohmann::json::array({{{"ip", "198.18.0.1"}, {"netmask", "255.255.255.0"}}});
  // The engine gets the veth's address and netmask rather than its hardware id.
  EXPECT_EQ(engineFilters(), vethFilter);
  // The saved mode waits for the next start, so the agent still runs as Slave.
  EXPECT_EQ(Agent::instance().mode(), 2);  // the running mode stays

  // Cancel after changing everything: nothing written, nothing sent, no box.
  const std::string before = orv::testing::readFile(configFile);
  {
    ModalDriver driver([&](MainWindow::Settings& dialog) {
      EXPECT_EQ(dialog.addressBox()->currentText(), "198.18.0.1");
      // The previous Ok left "All" unchecked.
      EXPECT_EQ(rowStates(dialog.discoveryList()).front(), 'U');
      dialog.addressBox()->setCurrentIndex(0);
      dialog.modeBox()->setCurrentIndex(2);
      clickRow(dialog.discoveryList(), 0, true);
      clickRow(dialog.pluginsList(), 0, true);
      press(dialog, QDialogButtonBox::Cancel);
    });
    settingsEntry->trigger();
    EXPECT_EQ(driver.dialogs, 1);
    EXPECT_TRUE(driver.boxes.isEmpty()) << driver.boxes.join("; ").toStdString();
  }
  EXPECT_EQ(orv::testing::readFile(configFile), before);
  EXPECT_EQ(engineFilters(), vethFilter);
  // The agent still holds the veth filter chosen before.
  EXPECT_EQ(Agent::instance().interfaceFilter(), Ids{vethMac.toStdString()});

  // Ok without a change: no box, nothing rewritten.
  std::remove(configFile.c_str());
  {
    ModalDriver driver([&](MainWindow::Settings& dialog) { press(dialog, QDialogButtonBox::Ok); });
    settingsEntry->trigger();
    EXPECT_EQ(driver.dialogs, 1);
    EXPECT_TRUE(driver.boxes.isEmpty()) << driver.boxes.join("; ").toStdString();
  }
  EXPECT_FALSE(orv::fileExists(configFile.c_str()));

  orv::testing::withdraw("_orvane_settings");
  QXEN_Uninitialize();
  orv::testing::flushDeferredDeletes();
}

// Detached, the same choices are still saved.
TEST(SettingsThroughTheTray, DetachedStillSavesEverything) {
  orv::testing::app();
  // Mode 3 is neither Master, Slave nor Hybrid, so the dialog opens with no current mode.
  orv::testing::useConfig(R"({"mode":3,"server":{"ip":"127.0.0.1"}})");  // no start-up task
  FakeInterfaces interfaces;
  const std::string configFile = orv::Config::instance().configFile();
  MainWindow window;
  ModalDriver driver([&](MainWindow::Settings& dialog) {
    dialog.addressBox()->setCurrentIndex(2);
    dialog.modeBox()->setCurrentIndex(2);
    clickRow(dialog.discoveryList(), 0, true);
    clickRow(dialog.discoveryList(), 1, true);
    press(dialog, QDialogButtonBox::Ok);
  });
  window.tray()->showSettings();
  // Two boxes, for address and mode; no plug-in row was touched, so no plug-in box.
  EXPECT_EQ(driver.boxes.size(), 2) << driver.boxes.join("; ").toStdString();
  // Not const: a missing key reads as null, where a const read aborts.
  auto saved = orv::testing::readJsonFile(configFile);
  EXPECT_EQ(saved["mode"], 4);
  EXPECT_EQ(saved["server"]["ip"], "10.0.3.7");
  EXPECT_EQ(saved["discovery"]["filtering"],
            nlohmann::json::parse(R"([{"hardware_id":")" + std::string(kEn0) + "\"}]"));
  EXPECT_EQ(saved.count("plugins"), 1u);  // the default list, written with the rest
  // Runs the deletions the window scheduled before the test ends.
  orv::testing::flushDeferredDeletes();
}

}  // namespace
