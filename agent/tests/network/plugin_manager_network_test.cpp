// The plug-in manager end to end in the tests' network: the tray's slot, an
// engine server whose plug-in folder is this agent's, and the update server
// running in the peer namespace.
#include "Agent.h"
#include "MainWindow.h"
#include "PluginWindow.h"
#include "agent_test_env.h"
#include "orv/testing/files.h"
#include "qt_test_app.h"
#include "support/SigningKey.h"

#include "QuorvexEngine.h"

#include <QLabel>
#include <QMetaObject>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using orv::Agent;
using orv::MainWindow;
using orv::PluginWindow;
using orv::RowDisplay;

namespace {

namespace fs = std::filesystem;

bool shown(const QWidget* widget) { return widget && !widget->isHidden(); }

// Undoes what a test made when the test leaves its scope, also when a failed
// assertion returns early; in reverse order of making, as C++ destroys.
class Undo {
 public:
  explicit Undo(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~Undo() {
    if (undo_) undo_();
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

 private:
  std::function<void()> undo_;
};

TEST(PluginManagerNetwork, CatalogueDownloadsAndPicturesFromTheUpdateServer) {
  const char* peerNs = std::getenv("ORV_NETNS_PEER");
  const char* peerAddress = std::getenv("ORV_ADDR_PEER");
  if (!peerNs || !peerAddress) GTEST_SKIP() << "the tests' network is not up";
  orv::testing::app();

  // The maker's site: a signed plug-in, a forged one, an unsigned one, one
  // that stalls, one that is missing, one with a hostile file name, and a
  // picture pair.
  const orv::testing::TempDir siteDir("orv_update_site_");
  const std::string site = siteDir.str();
  fs::create_directories(site + "/plugins");
  fs::create_directories(site + "/pics");
  orv::testing::SigningKey maker;
  const std::string plugin = orv::testing::readFile(ORV_TEST_PLUGIN_FILE);
  ASSERT_FALSE(plugin.empty());
  auto put = [&](const std::string& name, const std::string& content) {
    std::ofstream(site + name, std::ios::binary) << content;
  };
  put("/plugins/libtestplug.dylib", plugin);
  put("/plugins/libtestplug.dylib.sig", maker.sign(plugin));
  put("/plugins/libforged.dylib", plugin + "tampered");
  put("/plugins/libforged.dylib.sig", maker.sign(plugin));
  put("/plugins/libunsigned.dylib", plugin);
  put("/plugins/libstalled.dylib", plugin);
  put("/plugins/libstalled.dylib.sig", maker.sign(plugin));
  put("/pics/ks8.png", "png bytes");
  put("/pics/ks8.icns", "icns bytes");

  QProcess server;
  server.start(
      "ip", {"netns", "exec", peerNs, UPDATE_SERVER_EXE, "--folder", QString::fromStdString(site),
             "--listen", peerAddress, "--port", "0", "--fault", "/plugins/libstalled.dylib=stall"});
  const Undo stopServer([&server] {
    server.terminate();
    server.waitForFinished(5000);
  });
  ASSERT_TRUE(server.waitForStarted(5000));
  ASSERT_TRUE(orv::testing::waitFor([&] { return server.canReadLine(); }, 10000));
  const QString ready = QString::fromUtf8(server.readLine()).trimmed();
  ASSERT_TRUE(ready.startsWith("listening on ")) << ready.toStdString();
  const std::string host = ready.mid(13).toStdString();
  const std::string base = host + "/plugins/";
  // Catalogue names are plug-in file names, as the engine lists them.
  auto entry = [&](const std::string& name, const std::string& file) {
    return R"({"Name":")" + name + R"(","URL":")" + base + R"(","Description":"the )" + name +
           R"( plug-in","Contact":"c","Certification":"release","Major":2,"Minor":1,"MacOS":")" +
           file + R"("})";
  };
  put("/plugins.json",
      R"({"Plugins":[)" + entry("libtestplug.dylib", "libtestplug.dylib") + "," +
          entry("libforged.dylib", "libforged.dylib") + "," +
          entry("libunsigned.dylib", "libunsigned.dylib") + "," +
          entry("libstalled.dylib", "libstalled.dylib") + "," +
          entry("libmissing.dylib", "libmissing.dylib") + "," +
          entry("libhostile.dylib", "../libhostile.dylib") +
          R"(],"Images":[{"Proxy":"libtestplug.dylib","Vendor":"Keystrand","Product":"KS8","PNG_URL":")" +
          host + R"(/pics/ks8.png","ICNS_URL":")" + host + R"(/pics/ks8.icns"}]})");

  // The agent, pointed at the update server and the maker's key.
  const orv::testing::TempDir keyDir("orv_maker_key_");
  const std::string keyFile = (keyDir.path() / "maker.pem").string();
  maker.writePublicKey(keyFile);
  orv::testing::useConfig(R"({"mode":2,"server":{"ip":"198.18.0.1"},"update_server":{"host":")" +
                          host + R"(","public_key":")" + keyFile + R"("}})");
  // useConfig's home, which goes with the case's agent (tests/main.cpp).
  const std::string home = std::getenv("HOME");
  const std::string pluginFolder = orv::testing::settingsFolderIn(home) + "/plugins";
  const std::string pictureFolder = orv::testing::settingsFolderIn(home) + "/pictures/";

  MainWindow window;
  MainWindow::Tray* tray = window.tray();
  ASSERT_NE(tray, nullptr);
  // An engine server in this process, attached as if announced.
  ASSERT_TRUE(Agent::instance().initEngine(false));
  const Undo stopEngine([] { Agent::instance().uninitEngine(); });
  char* info = nullptr;
  ASSERT_EQ(QXEN_Get("@server_info", &info, nullptr), 0);
  const auto address = nlohmann::json::parse(info);
  QXEN_ReleaseJsonString(info);
  const std::string ip = address["ip"];
  orv::testing::announce("_orvane_plugins", "engine.local", ip.c_str(),
                         static_cast<unsigned short>(address["port"].get<int>()));
  const Undo withdrawServer([] { orv::testing::withdraw("_orvane_plugins"); });
  ASSERT_TRUE(
      orv::testing::waitFor([] { return !Agent::instance().serverAddress().empty(); }, 5000));

  ASSERT_TRUE(QMetaObject::invokeMethod(tray, "slotShowPluginsManager"));
  PluginWindow* w = tray->pluginWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->statusLabel()->text(), "CONNECTED");
  ASSERT_EQ(w->rows().size(), 6u);
  RowDisplay* hostile = w->rows().at("libhostile.dylib");
  EXPECT_EQ(hostile->downloadButton(), nullptr);
  EXPECT_EQ(hostile->statusLabel()->text(), "N/A FOR YOUR\nSYSTEM");

  const std::pair<const char*, const char*> outcomes[] = {
      {"libtestplug.dylib", "RESTART ORVANE"},  {"libforged.dylib", "NOT\nVERIFIED"},
      {"libunsigned.dylib", "NOT\nVERIFIED"},   {"libstalled.dylib", "DOWNLOAD\nFAILED"},
      {"libmissing.dylib", "DOWNLOAD\nFAILED"},
  };
  for (const auto& [name, status] : outcomes) {
    RowDisplay* r = w->rows().at(name);
    ASSERT_TRUE(shown(r->downloadButton())) << name;
    r->downloadButton()->click();
  }
  for (const auto& [name, status] : outcomes) {
    SCOPED_TRACE(name);
    RowDisplay* r = w->rows().at(name);
    // The stalled one ends by the idle bound.
    ASSERT_TRUE(orv::testing::waitFor(
        [&] { return !shown(r->progressBar()) && shown(r->statusLabel()); }, 60000));
    EXPECT_EQ(r->statusLabel()->text(), status);
  }
  std::vector<std::string> files;
  for (const auto& f : fs::directory_iterator(pluginFolder))
    files.push_back(f.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"libtestplug.dylib"});
  EXPECT_EQ(orv::testing::readFile(pluginFolder + "/libtestplug.dylib"), plugin);
  EXPECT_FALSE(fs::exists(orv::testing::settingsFolderIn(home) + "/libhostile.dylib"));

  // The picture pair.
  auto& picture = w->records().at("libtestplug.dylib")->pictures.at(0);
  EXPECT_TRUE(shown(picture.getButton));
  picture.getButton->click();
  EXPECT_TRUE(shown(picture.downloadedLabel));
  EXPECT_EQ(orv::testing::readFile(pictureFolder + "Keystrand_KS8.png"), "png bytes");
  EXPECT_EQ(orv::testing::readFile(pictureFolder + "Keystrand_KS8.icns"), "icns bytes");

  // "Update info" keeps the restart text; a new window asks the engine
  // again, which now finds the plug-in installed.
  w->updateButton()->click();
  EXPECT_EQ(w->rows().at("libtestplug.dylib")->statusLabel()->text(), "RESTART ORVANE");
  ASSERT_TRUE(QMetaObject::invokeMethod(tray, "slotShowPluginsManager"));
  w = tray->pluginWindow();
  EXPECT_EQ(w->installed().at("libtestplug.dylib"), std::make_pair(2, 1));
  EXPECT_EQ(w->rows().size(), 6u);
  EXPECT_EQ(w->rows().at("libtestplug.dylib")->statusLabel()->text(), "UP TO DATE");
  EXPECT_TRUE(shown(w->records().at("libtestplug.dylib")->pictures.at(0).downloadedLabel));
}

}  // namespace
