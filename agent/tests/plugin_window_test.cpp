// The plug-in manager window against a real update server on loopback,
// offscreen.
#include "Config.h"
#include "MainWindow.h"
#include "PluginWindow.h"
#include "TrayAgent.h"
#include "UpdateServer.h"
#include "agent_test_env.h"
#include "qt_test_app.h"
#include "support/SigningKey.h"

#include "rvlog/captured_system_log.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orv::PluginWindow;
using orv::RowDisplay;
using update_server::Fault;

QStringList g_debugMessages;
void keepDebugMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtDebugMsg) g_debugMessages << message;
}

std::string entry(const std::string& name, const std::string& certification, int major, int minor,
                  const std::string& extra = "") {
  const bool ownUrl = extra.find("\"URL\"") != std::string::npos;
  return R"({"Name":")" + name + (ownUrl ? "" : R"(","URL":"h/)") + R"(","Description":"about )" +
         name + R"(","Contact":"c","Certification":")" + certification + R"(","Major":)" +
         std::to_string(major) + R"(,"Minor":)" + std::to_string(minor) + extra + "}";
}

std::string picture(const std::string& proxy, const std::string& vendor, const std::string& product,
                    const std::string& host) {
  return R"({"Proxy":")" + proxy + R"(","Vendor":")" + vendor + R"(","Product":")" + product +
         R"(","PNG_URL":")" + host + "/pics/" + vendor + R"(.png","ICNS_URL":")" + host + "/pics/" +
         vendor + R"(.icns"})";
}

bool shown(const QWidget* widget) { return widget && !widget->isHidden(); }

// The names in a folder that start with a dot: temporary files, ours or not.
std::set<std::string> hiddenFiles(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& f : fs::directory_iterator(folder)) {
    const std::string name = f.path().filename().string();
    if (name[0] == '.') names.insert(name);
  }
  return names;
}

std::set<std::string> filesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& f : fs::directory_iterator(folder)) names.insert(f.path().filename().string());
  return names;
}

// Reads the process's output until it has said the text.
bool says(QProcess& process, const QByteArray& text, QByteArray& seen, int timeoutMs) {
  return orv::testing::waitFor(
      [&] {
        seen += process.readAllStandardOutput();
        return seen.contains(text);
      },
      timeoutMs);
}

// PluginDownloadPeer.Run: what it does, and the plug-in it downloads.
const char kPeerRole[] = "ORV_DOWNLOAD_PEER";
const char kPeerPlugin[] = "x";

class PluginManager : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::testing::app();
    site_ = home_.home() + "/site";
    fs::create_directories(site_ + "/plugins");
    fs::create_directories(site_ + "/pics");
    keyFile_ = home_.home() + "/maker.pem";
    key_.writePublicKey(keyFile_);
    startServer({});
    pictures_ << QString::fromStdString(home_.base() + "/pictures/");
  }
  void TearDown() override {
    window_.reset();
    server_.reset();
    orv::testing::flushDeferredDeletes();
    orv::setPictureDirectories(nullptr);
  }

  void startServer(std::map<std::string, Fault> faults) {
    server_.reset();
    server_ = std::make_unique<update_server::Server>(update_server::Site{site_, faults});
    std::string error;
    ASSERT_TRUE(server_->start("127.0.0.1", port_, error)) << error;
    port_ = server_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  void loadConfig(const std::string& key, const std::string& host = "") {
    std::string config = R"({"update_server":{"public_key":")" + key + R"(")";
    if (host != "-") config += R"(,"host":")" + (host.empty() ? host_ : host) + R"(")";
    home_.writeConfig(config + "}}");
    orv::Config::instance().load(home_.configFile().c_str());
  }
  // As loadConfig, and fit for an agent process of its own in this home: no
  // start-up task, no address probe.
  void loadAgentConfig() {
    home_.writeConfig(R"({"mode":3,"server":{"ip":"198.18.0.1"},"update_server":{"public_key":")" +
                      keyFile_ + R"(","host":")" + host_ + R"("}})");
    orv::Config::instance().load(home_.configFile().c_str());
  }
  // Another process of this home and network: the agent executable as a
  // user starts it, or PluginDownloadPeer.Run in the role given.
  std::unique_ptr<QProcess> startProcess(const char* peerRole = nullptr) {
    fs::create_directories(home_.home() + "/run");
    fs::permissions(home_.home() + "/run", fs::perms::owner_all);
    const QString home = QString::fromStdString(home_.home());
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    std::map<QString, QString> environment = {
        {"HOME", home},
        {"XDG_RUNTIME_DIR", home + "/run"},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orv-no-bus"}};
    if (peerRole) {
      environment[kPeerRole] = peerRole;
      orv::testing::startProcess(*process, QCoreApplication::applicationFilePath(),
                                 {"--gtest_filter=PluginDownloadPeer.Run"}, environment);
    } else {
      orv::testing::startProcess(*process, qEnvironmentVariable("ORV_AGENT_EXE"), {}, environment);
    }
    return process;
  }
  // A plug-in that trickles from the server, for the peers to download, and
  // one that comes at once.
  void publishSlowAndQuickPlugins() {
    publish("libx.dylib", std::string(4096, 'x'));
    publish("libquick.dylib", "quick plug-in");
    catalogue(entry(kPeerPlugin, "beta", 1, 0, download("libx.dylib")) + "," +
              entry("quick", "beta", 1, 0, download("libquick.dylib")));
    startServer({{"/plugins/libx.dylib", Fault::trickle}});
  }
  void catalogue(const std::string& plugins, const std::string& images = "") {
    std::ofstream(site_ + "/plugins.json")
        << R"({"Plugins":[)" + plugins + R"(],"Images":[)" + images + "]}";
  }
  // A plug-in file on the server, signed by the maker unless told otherwise.
  void publish(const std::string& file, const std::string& content, const char* signature = "") {
    std::ofstream(site_ + "/plugins/" + file, std::ios::binary) << content;
    if (!signature) return;
    std::ofstream(site_ + "/plugins/" + file + ".sig", std::ios::binary)
        << (*signature ? std::string(signature) : key_.sign(content));
  }
  std::string pluginFolder() const { return home_.base() + "/plugins"; }
  std::string download(const std::string& file) const {
    return R"(,"URL":")" + host_ + R"(/plugins/","MacOS":")" + file + R"(")";
  }
  std::string state(const std::string& plugins) const {
    return R"({"Config":{"Plugins":[)" + plugins + R"(],"PluginDirectory":[")" + pluginFolder() +
           R"("]}})";
  }
  PluginWindow& open(const std::string& engineState = "") {
    window_ = std::make_unique<PluginWindow>();
    if (!engineState.empty()) {
      orv::json::Document document;
      document.Parse(engineState);
      EXPECT_FALSE(document.HasParseError()) << engineState;
      window_->updateModel(document);
    }
    window_->initialize(&pictures_);
    window_->show();
    return *window_;
  }
  RowDisplay* row(const std::string& name) const {
    const auto found = window_->rows().find(name);
    return found == window_->rows().end() ? nullptr : found->second;
  }
  bool downloadEnds(RowDisplay* r) {
    return orv::testing::waitFor(
        [&] { return !shown(r->progressBar()) && shown(r->statusLabel()); }, 30000);
  }

  orv::testing::AgentHome home_;
  orv::testing::SigningKey key_;
  std::string site_, keyFile_, host_;
  unsigned short port_ = 0;
  std::unique_ptr<update_server::Server> server_;
  std::unique_ptr<PluginWindow> window_;
  QStringList pictures_;
};

TEST_F(PluginManager, RowsFromCatalogueAndEngineState) {
  loadConfig(keyFile_);
  catalogue(entry("beta", "Release", 2, 0) + "," + entry("Alpha", "release", 1, 5) + "," +
                entry("gamma", "experimental", 1, 0) + "," + entry("delta", "beta", 3, 1),
            picture("Alpha", "V1", "P1", host_) + "," + picture("Alpha", "V2", "P2", host_) + "," +
                picture("Alpha", "V3", "P3", host_) + "," + picture("nobody", "V", "P", host_));
  orv::testing::CapturedSystemLog log;
  PluginWindow& w = open(R"({"Config":{"Plugins":[{"Name":"Alpha","Major":1,"Minor":4},
      {"Name":"beta","Major":2,"Minor":0},{"Name":"delta","Major":3,"Minor":2},
      {"Name":"local","Major":1,"Minor":0},{"Name":"half","Major":1}],
      "PluginDirectory":[")" +
                         pluginFolder() + R"(","/tmp",")" + site_ + R"("]}})");

  EXPECT_EQ(w.windowTitle(), "Plugin Manager");
  EXPECT_EQ(w.statusLabel()->text(), "CONNECTED");
  EXPECT_EQ(w.statusLabel()->styleSheet(), "QLabel { background-color: lightgreen; }");
  EXPECT_EQ(w.statusLabel()->geometry(), QRect(660, 20, 120, 30));
  EXPECT_EQ(w.updateButton()->geometry(), QRect(30, 20, 150, 30));
  EXPECT_TRUE(w.engineButton()->isHidden());
  const char* headers[] = {"Plugins", "Icons", "Name", "Description", "Stability", "Installed"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(w.header(i)->text(), headers[i]);
  EXPECT_EQ(w.header(1)->geometry(), QRect(560, 80, 220, 60));
  EXPECT_EQ(w.header(0)->styleSheet(),
            "QLabel {border-color: #000000;border-style: outset;border-radius: 0px;"
            "border-top-width: 1px;border-bottom-width: 0px;border-left-width: 1px;"
            "border-right-width: 0px;color: black;text-align: center;}");

  // Only this agent's own plug-in folder is taken from the server's list.
  std::error_code error;
  EXPECT_EQ(w.pluginDirectories(),
            std::vector<std::string>{fs::canonical(pluginFolder(), error).string()});
  EXPECT_TRUE(log.contains("/tmp is not one of this agent's"));
  EXPECT_EQ(w.installed().count("half"), 0u);

  struct Expected {
    const char* name;
    int y;
    int height;
    const char* stability;
    const char* colour;
    const char* status;
    const char* description;
  };
  const Expected rows[] = {
      {"Alpha", 140, 150, "release", "lightgreen", "OUTDATED", "about Alpha"},
      {"beta", 290, 50, "unknown", "gray", "UP TO DATE", "about beta"},
      {"delta", 340, 50, "beta", "orange", "UP TO DATE", "about delta"},
      {"gamma", 390, 50, "experimental", "red", "N/A FOR YOUR\nSYSTEM", "about gamma"},
      {"local", 440, 50, "unknown", "gray", "UP TO DATE", "local unknown plugin"},
  };
  std::vector<std::string> order;
  for (const auto& [name, r] : w.rows()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "beta", "delta", "gamma", "local"}));
  for (const auto& e : rows) {
    SCOPED_TRACE(e.name);
    RowDisplay* r = row(e.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->height(), e.height);
    EXPECT_EQ(r->nameLabel()->geometry(), QRect(30, e.y, 120, e.height));
    EXPECT_EQ(r->description()->toPlainText(), e.description);
    EXPECT_TRUE(r->description()->isReadOnly());
    EXPECT_EQ(r->stabilityLabel()->text(), e.stability);
    EXPECT_TRUE(
        r->stabilityLabel()->styleSheet().contains(QString("background-color: ") + e.colour + ";"));
    EXPECT_EQ(r->statusLabel()->text(), e.status);
    EXPECT_EQ(r->statusLabel()->geometry(), QRect(440, e.y, 120, e.height));
    EXPECT_TRUE(shown(r->statusLabel()));
    EXPECT_EQ(r->downloadButton(), nullptr);
  }
  EXPECT_EQ(w.height(), 490 + 30);
  // The three pictures of Alpha, one under the other; the one of "nobody" nowhere.
  const auto& pictures = w.records().at("Alpha")->pictures;
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_EQ(pictures[2].deviceLabel->text(), "V3\nP3");
  EXPECT_EQ(pictures[2].deviceLabel->geometry(), QRect(560, 240, 120, 50));
  EXPECT_EQ(pictures[2].getButton->geometry(), QRect(680, 240, 100, 50));
  EXPECT_TRUE(shown(pictures[2].getButton));
  EXPECT_FALSE(shown(pictures[2].downloadedLabel));
  EXPECT_EQ(row("Alpha")->nameLabel()->styleSheet(),
            "QLabel {border-color: #000000;border-style: outset;border-radius: 0px;"
            "border-top-width: 0px;border-bottom-width: 1px;border-left-width: 1px;"
            "border-right-width: 1px;color: black;text-align: center;}");
  EXPECT_EQ(pictures[0].downloadedLabel->styleSheet(),
            "QLabel {border-color: #000000;border-style: outset;border-radius: 0px;"
            "border-top-width: 0px;border-bottom-width: 1px;border-left-width: 0px;"
            "border-right-width: 1px;color: black;background-color: lightgreen;}");
  EXPECT_EQ(row("Alpha")->nameLabel()->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);
}

TEST(PluginRecordVersion, OutdatedOnlyWhenTheCatalogueIsNewer) {
  struct Case {
    int installedMajor, installedMinor, major, minor;
    bool outdated;
  };
  const Case cases[] = {{1, 4, 1, 5, true},  {1, 9, 2, 0, true},  {2, 0, 1, 9, false},
                        {1, 5, 1, 5, false}, {0, 0, 0, 0, false}, {3, 0, 2, 9, false}};
  for (const auto& c : cases) {
    orv::PluginRecord record("p", "h/", "", "", "", 2, c.major, c.minor, false);
    record.checkOutdated(c.installedMajor, c.installedMinor);
    EXPECT_EQ(record.outdated, c.outdated)
        << c.installedMajor << "." << c.installedMinor << " against " << c.major << "." << c.minor;
    record.checkOutdated(9, 9);  // never clears
    EXPECT_EQ(record.outdated, c.outdated);
  }
}

TEST_F(PluginManager, TwoPlainPluginsMakeAWindow270High) {
  loadConfig(keyFile_);
  catalogue(entry("one", "beta", 1, 0) + "," + entry("two", "beta", 1, 0));
  PluginWindow& w = open();
  EXPECT_EQ(w.height(), 270);
  EXPECT_EQ(w.width(), 800);
}

TEST_F(PluginManager, ANameListedTwiceKeepsTheLaterRecord) {
  loadConfig(keyFile_);
  catalogue(entry("dup", "beta", 1, 0, R"(,"Description":"first")") + "," +
                entry("dup", "release", 2, 0, R"(,"Description":"later")"),
            picture("dup", "V1", "P1", host_) + "," + picture("dup", "V2", "P2", host_));
  PluginWindow& w = open();
  ASSERT_EQ(w.rows().size(), 1u);
  const orv::PluginRecord* record = w.records().at("dup");
  EXPECT_EQ(record->major, 2);
  EXPECT_EQ(record->pictures.size(), 2u);
  EXPECT_EQ(row("dup")->stabilityLabel()->text(), "release");
  EXPECT_EQ(w.height(), 140 + 100 + 30);
}

TEST_F(PluginManager, CatalogueFailuresChangeNothing) {
  g_debugMessages.clear();
  const auto previous = qInstallMessageHandler(keepDebugMessage);
  // A fresh install: the placeholder host resolves nowhere.
  loadConfig(keyFile_, "-");
  EXPECT_EQ(orv::Config::instance().updateServerHost(), "updates.brindle-technologies.invalid");
  {
    PluginWindow& w = open();
    EXPECT_EQ(w.statusLabel()->text(), "COULD NOT CONNECT TO WEBSITE");
    EXPECT_EQ(w.statusLabel()->styleSheet(), "QLabel { background-color: red; }");
    EXPECT_TRUE(w.rows().empty());
    EXPECT_TRUE(w.header(0)->text().isEmpty());
  }
  // A catalogue that is not JSON: the debug message, and the table stays.
  loadConfig(keyFile_);
  catalogue(entry("one", "beta", 1, 0));
  PluginWindow& w = open();
  ASSERT_EQ(w.rows().size(), 1u);
  startServer({{"/plugins.json", Fault::invalid_json}});
  w.updateButton()->click();
  EXPECT_EQ(w.statusLabel()->text(), "TRYING TO CONNECT...");
  EXPECT_EQ(w.statusLabel()->styleSheet(), "QLabel { background-color: orange; }");
  ASSERT_FALSE(g_debugMessages.isEmpty());
  EXPECT_TRUE(g_debugMessages.last().startsWith("Unable to parse Json document: {\"Plugins\""));
  EXPECT_TRUE(g_debugMessages.last().contains(" -> corrupted ("));
  for (const Fault fault : {Fault::empty_body, Fault::not_found}) {
    startServer({{"/plugins.json", fault}});
    w.refreshRemote();
    EXPECT_EQ(w.statusLabel()->text(), "TRYING TO CONNECT...");
  }
  EXPECT_EQ(w.rows().size(), 1u);
  qInstallMessageHandler(previous);
}

TEST_F(PluginManager, DownloadKeepsOnlyVerifiedFiles) {
  loadConfig(keyFile_);
  std::ofstream(pluginFolder() + "/libold.dylib") << "old";
  publish("libgood.dylib", "good plug-in");
  publish("libforged.dylib", "forged plug-in", "not a signature");
  publish("libunsigned.dylib", "unsigned plug-in", nullptr);
  publish("libother.dylib", "signed by another key");
  std::ofstream(site_ + "/plugins/libother.dylib.sig") << orv::testing::SigningKey().sign("x");
  struct Case {
    const char* name;
    const char* file;
    const char* status;
    bool kept;
  };
  const Case cases[] = {
      {"good", "libgood.dylib", "RESTART ORVANE", true},
      {"forged", "libforged.dylib", "NOT\nVERIFIED", false},
      {"unsigned", "libunsigned.dylib", "NOT\nVERIFIED", false},
      {"other", "libother.dylib", "NOT\nVERIFIED", false},
      {"old", "libold.dylib", "DOWNLOAD\nFAILED", true},  // 404: the old file stays whole
      {"noslash", "libnoslash.dylib", "DOWNLOAD\nFAILED", false},
  };
  std::string plugins;
  for (const auto& c : cases) {
    if (std::string(c.name) != "noslash")
      plugins += (plugins.empty() ? "" : ",") + entry(c.name, "beta", 1, 0, download(c.file));
  }
  // An address without "/" is refused without a request.
  plugins += "," + entry("noslash", "beta", 1, 0, R"(,"URL":"nohost","MacOS":"libnoslash.dylib")");
  catalogue(plugins);
  open(state(""));
  for (const auto& c : cases) {
    RowDisplay* r = row(c.name);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(shown(r->downloadButton())) << c.name;
    EXPECT_EQ(r->downloadButton()->text(), "DOWNLOAD\nNOW");
    r->downloadButton()->click();
    EXPECT_TRUE(shown(r->progressBar()));
    EXPECT_FALSE(shown(r->downloadButton()));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowDisplay* r = row(c.name);
    ASSERT_TRUE(downloadEnds(r));
    EXPECT_EQ(r->statusLabel()->text(), c.status);
    EXPECT_FALSE(shown(r->downloadButton()));
    EXPECT_EQ(fs::exists(pluginFolder() + "/" + c.file), c.kept);
  }
  // "Update info" does not turn a failure into the restart text.
  window_->updateButton()->click();
  EXPECT_EQ(window_->statusLabel()->text(), "CONNECTED");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowDisplay* r = row(c.name);
    EXPECT_EQ(r->statusLabel()->text(), c.status);
    EXPECT_TRUE(shown(r->statusLabel()));
    EXPECT_FALSE(shown(r->downloadButton()));
    EXPECT_FALSE(shown(r->progressBar()));
  }
  EXPECT_EQ(orv::testing::readFile(pluginFolder() + "/libgood.dylib"), "good plug-in");
  EXPECT_EQ(orv::testing::readFile(pluginFolder() + "/libold.dylib"), "old");
  // Nothing half-written is left beside them.
  std::vector<std::string> files;
  for (const auto& f : fs::directory_iterator(pluginFolder()))
    files.push_back(f.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"libgood.dylib", "libold.dylib"}));
}

TEST_F(PluginManager, DownloadWithoutKeyOrFolder) {
  struct Case {
    const char* key;  // "" none configured
    bool ownFolder;
    const char* status;
  };
  publish("libp.dylib", "plug-in");
  catalogue(entry("p", "beta", 1, 0, download("libp.dylib")));
  // A key that is no regular file (a FIFO would block its reader for ever)
  // or is too large is not read.
  const std::string fifo = home_.home() + "/key.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = home_.home() + "/huge.pem";
  std::ofstream(huge) << std::string(1u << 20, 'k');
  const std::string folder = home_.home();
  const Case cases[] = {
      {"", true, "NO SIGNING\nKEY"},           {"/nonexistent/key.pem", true, "NO SIGNING\nKEY"},
      {fifo.c_str(), true, "NO SIGNING\nKEY"}, {folder.c_str(), true, "NO SIGNING\nKEY"},
      {huge.c_str(), true, "NO SIGNING\nKEY"}, {"key", false, "File Open\nError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    loadConfig(std::string(c.key) == "key" ? keyFile_ : c.key);
    PluginWindow& w = open(c.ownFolder ? state("") : "");
    RowDisplay* r = row("p");
    ASSERT_NE(r, nullptr);
    r->download();
    ASSERT_TRUE(downloadEnds(r));
    EXPECT_EQ(r->statusLabel()->text(), c.status);
    EXPECT_FALSE(fs::exists(pluginFolder() + "/libp.dylib"));
    (void)w;
  }
}

TEST_F(PluginManager, OneDownloadPerRowAndUpdateInfoMeanwhile) {
  loadConfig(keyFile_);
  publish("libslow.dylib", std::string(100000, 's'));
  catalogue(entry("slow", "beta", 1, 0, download("libslow.dylib")));
  startServer({{"/plugins/libslow.dylib", Fault::stall}});
  PluginWindow& w = open(state(""));
  RowDisplay* r = row("slow");
  ASSERT_NE(r, nullptr);
  r->downloadButton()->click();
  r->downloadButton()->click();
  r->download();
  EXPECT_TRUE(r->downloading());
  ASSERT_TRUE(orv::testing::waitFor([&] { return server_->requests("/plugins/libslow.dylib") > 0; },
                                    10000));
  // "Update info" while it runs: the restart text at once, no button.
  w.updateButton()->click();
  EXPECT_EQ(w.statusLabel()->text(), "CONNECTED");
  EXPECT_FALSE(shown(r->progressBar()));
  EXPECT_TRUE(shown(r->statusLabel()));
  EXPECT_EQ(r->statusLabel()->text(), "RESTART ORVANE");
  EXPECT_FALSE(shown(r->downloadButton()));
  orv::testing::waitFor([] { return false; }, 300);
  EXPECT_EQ(server_->requests("/plugins/libslow.dylib"), 1u);
  // The stalled server goes away: a failed download, no file.
  server_.reset();
  ASSERT_TRUE(
      orv::testing::waitFor([&] { return r->statusLabel()->text() != "RESTART ORVANE"; }, 20000));
  EXPECT_EQ(r->statusLabel()->text(), "DOWNLOAD\nFAILED");
  EXPECT_FALSE(fs::exists(pluginFolder() + "/libslow.dylib"));
}

TEST_F(PluginManager, AWindowReplacedDuringADownloadIsNotTouched) {
  loadConfig(keyFile_);
  publish("libslow.dylib", std::string(100000, 's'));
  catalogue(entry("slow", "beta", 1, 0, download("libslow.dylib")));
  startServer({{"/plugins/libslow.dylib", Fault::stall}});
  open(state(""));
  row("slow")->download();
  ASSERT_TRUE(orv::testing::waitFor([&] { return server_->requests("/plugins/libslow.dylib") > 0; },
                                    10000));
  window_.reset();
  open(state(""));
  server_.reset();  // the worker ends now, with its first window gone
  orv::testing::waitFor([] { return false; }, 500);
  orv::testing::flushDeferredDeletes();
  EXPECT_FALSE(row("slow")->downloading());
  EXPECT_FALSE(fs::exists(pluginFolder() + "/libslow.dylib"));
}

// Addresses from the catalogue that would put other lines into the request
// are refused: the row shows them as not available and nothing is sent.
TEST_F(PluginManager, AddressesThatCannotBeRequestedAreNotOffered) {
  loadConfig(keyFile_);
  publish("libp.dylib", "plug-in");
  std::ofstream(site_ + "/pics/V.png") << "png";
  std::ofstream(site_ + "/pics/V.icns") << "icns";
  const std::string inject = R"( HTTP/1.0\r\nHost: x\r\n\r\nGET /injected)";
  const std::string png = host_ + "/pics/V.png";
  const std::string icns = host_ + "/pics/V.icns";
  auto pic = [&](const std::string& proxy, const std::string& pngUrl, const std::string& icnsUrl) {
    return R"({"Proxy":")" + proxy + R"(","Vendor":"V","Product":")" + proxy + R"(","PNG_URL":")" +
           pngUrl + R"(","ICNS_URL":")" + icnsUrl + R"("})";
  };
  catalogue(entry("url", "beta", 1, 0,
                  R"(,"URL":")" + host_ + "/plugins/" + inject + R"(/","MacOS":"libp.dylib")") +
                "," +
                entry("port", "beta", 1, 0,
                      R"(,"URL":"127.0.0.1:)" + std::to_string(port_ + 65536) +
                          R"(/plugins/","MacOS":"libp.dylib")") +
                "," + entry("pics", "beta", 1, 0),
            pic("pics", host_ + "/pics/V.png" + inject, icns) + "," +
                pic("pics", png, host_ + "/pics/V.icns" + inject) + "," +
                pic("pics", "127.0.0.1:" + std::to_string(port_ + 65536) + "/pics/V.png", icns));
  orv::testing::CapturedSystemLog log;
  PluginWindow& w = open(state(""));
  for (const char* name : {"url", "port"}) {
    SCOPED_TRACE(name);
    RowDisplay* r = row(name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->downloadButton(), nullptr);
    EXPECT_EQ(r->statusLabel()->text(), "N/A FOR YOUR\nSYSTEM");
    r->download();
  }
  auto& pictures = w.records().at("pics")->pictures;
  ASSERT_EQ(pictures.size(), 3u);
  for (auto& p : pictures) {
    EXPECT_FALSE(p.getButton->isEnabled());
    EXPECT_EQ(p.getButton->text(), "N/A");
    p.getImage();
  }
  orv::testing::waitFor([] { return false; }, 300);
  EXPECT_TRUE(log.contains("cannot be requested"));
  EXPECT_EQ(server_->requests("/plugins/"), 0u);
  EXPECT_EQ(server_->requests("/pics/V.png"), 0u);
  EXPECT_EQ(server_->requests("/pics/V.icns"), 0u);
  EXPECT_EQ(server_->requests("/injected"), 0u);
  EXPECT_EQ(server_->requests("/plugins/libp.dylib"), 0u);
  EXPECT_FALSE(fs::exists(pluginFolder() + "/libp.dylib"));
}

// A configured update server whose port is above 65535 is refused, not
// wrapped round to another port.
TEST_F(PluginManager, AnUpdateServerPortAbove65535IsRefused) {
  catalogue(entry("one", "beta", 1, 0));
  loadConfig(keyFile_, "127.0.0.1:" + std::to_string(port_ + 65536));
  orv::testing::CapturedSystemLog log;
  PluginWindow& w = open();
  EXPECT_EQ(w.statusLabel()->text(), "COULD NOT CONNECT TO WEBSITE");
  EXPECT_TRUE(w.rows().empty());
  EXPECT_EQ(server_->requests("/plugins.json"), 0u);
  EXPECT_TRUE(log.contains("cannot be requested"));
}

// A link at a file's name is never written through: a file that is kept
// replaces the link, one that is not kept (a bad signature) leaves it as it
// was, and the file it points to keeps its bytes. A picture folder that is
// itself a link (the user's choice) is written into; a folder at a file's
// name fails that file. No temporary file is left behind.
TEST_F(PluginManager, ALinkAtTheNameIsReplacedNeverWrittenThrough) {
  loadConfig(keyFile_);
  publish("libp.dylib", "plug-in");
  publish("libforged.dylib", "forged", "not a signature");
  for (const char* vendor : {"V1", "V2", "V3"}) {
    std::ofstream(site_ + "/pics/" + vendor + ".png") << "png";
    std::ofstream(site_ + "/pics/" + vendor + ".icns") << "icns";
  }
  catalogue(entry("p", "beta", 1, 0, download("libp.dylib")) + "," +
                entry("forged", "beta", 1, 0, download("libforged.dylib")),
            picture("p", "V1", "P1", host_) + "," + picture("p", "V2", "P2", host_) + "," +
                picture("p", "V3", "P3", host_));
  const std::string outside = home_.home() + "/outside";
  std::ofstream(outside) << "mine";
  const std::string own = home_.home() + "/my pictures/";
  fs::create_directories(own);
  fs::create_directory_symlink(own, home_.home() + "/linked pictures");
  pictures_ = QStringList{QString::fromStdString(home_.home() + "/linked pictures/")};
  fs::create_symlink(outside, pluginFolder() + "/libp.dylib");
  fs::create_symlink(outside, pluginFolder() + "/libforged.dylib");
  fs::create_symlink(outside, own + "V1_P1.png");
  fs::create_symlink(outside, own + "V2_P2.icns");
  fs::create_directories(own + "V3_P3.icns");
  orv::testing::CapturedSystemLog log;
  PluginWindow& w = open(state(""));
  for (const char* name : {"p", "forged"}) row(name)->download();
  const std::pair<const char*, const char*> texts[] = {{"p", "RESTART ORVANE"},
                                                       {"forged", "NOT\nVERIFIED"}};
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(downloadEnds(row(name)));
    EXPECT_EQ(row(name)->statusLabel()->text(), text);
  }
  auto& pics = w.records().at("p")->pictures;
  ASSERT_EQ(pics.size(), 3u);
  for (auto& p : pics) p.getButton->click();
  EXPECT_TRUE(shown(pics[0].downloadedLabel));
  EXPECT_TRUE(shown(pics[1].downloadedLabel));
  EXPECT_EQ(orv::testing::readFile(outside), "mine");
  for (const std::string& file : {pluginFolder() + "/libp.dylib", own + "V1_P1.png",
                                  own + "V2_P2.icns", own + "V1_P1.icns", own + "V3_P3.png"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  }
  EXPECT_EQ(orv::testing::readFile(pluginFolder() + "/libp.dylib"), "plug-in");
  EXPECT_EQ(orv::testing::readFile(own + "V1_P1.png"), "png");
  EXPECT_EQ(orv::testing::readFile(own + "V2_P2.icns"), "icns");
  EXPECT_TRUE(fs::is_symlink(pluginFolder() + "/libforged.dylib"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(own + "V3_P3.icns")));
  EXPECT_TRUE(log.contains("V3_P3.icns cannot be put in place"));
  for (const std::string& folder : {pluginFolder(), own}) {
    for (const auto& f : fs::directory_iterator(folder))
      EXPECT_NE(f.path().filename().string()[0], '.') << f.path();
  }
}

// One press of "GET IT !" has one deadline for its two fetches, the ".png"
// first: a ".png" that takes it all leaves the ".icns" no time, and it is not
// requested; an ".icns" after a quick ".png" gets what is left.
TEST_F(PluginManager, OnePressOfGetItHasOneDeadline) {
  using namespace std::chrono_literals;
  loadConfig(keyFile_);
  // Far more bytes than a trickle sends within the deadline.
  std::ofstream(site_ + "/pics/V.png") << std::string(100, 'p');
  std::ofstream(site_ + "/pics/V.icns") << std::string(100, 'i');
  struct Case {
    bool pngTrickles, icnsTrickles;
    unsigned icnsRequests;
    bool pngKept, icnsKept;
  };
  const Case cases[] = {
      {true, true, 0, false, false},
      {false, true, 1, true, false},
      {false, false, 1, true, true},
  };
  const std::string folder = home_.base() + "/pictures/";
  orv::setPictureDirectories(&pictures_);
  orv::devImage press(orv::CatalogueImage{"V", "P", host_ + "/pics/V.png", host_ + "/pics/V.icns"});
  orv::HttpGetLimits limits = orv::pictureLimits();
  // A whole fetch on loopback takes milliseconds, a trickle 25 s.
  limits.total = 3000ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pngTrickles) + std::to_string(c.icnsTrickles));
    std::map<std::string, Fault> faults;
    if (c.pngTrickles) faults["/pics/V.png"] = Fault::trickle;
    if (c.icnsTrickles) faults["/pics/V.icns"] = Fault::trickle;
    startServer(faults);
    press.pngUrl = host_ + "/pics/V.png";
    press.icnsUrl = host_ + "/pics/V.icns";
    fs::remove(folder + "V_P.png");
    fs::remove(folder + "V_P.icns");
    orv::testing::CapturedSystemLog log;
    press.fetchPictures(limits);
    EXPECT_EQ(server_->requests("/pics/V.png"), 1u);
    EXPECT_EQ(server_->requests("/pics/V.icns"), c.icnsRequests);
    EXPECT_EQ(fs::exists(folder + "V_P.png"), c.pngKept);
    EXPECT_EQ(fs::exists(folder + "V_P.icns"), c.icnsKept);
  }
}

// Makes names come and go as symbolic links to another file, as fast as it
// can, until it goes.
class LinkRacer {
 public:
  LinkRacer(const std::vector<std::string>& names, const std::string& target)
      : thread_([this, names, target] {
          while (!stop_) {
            for (const auto& name : names) ::symlink(target.c_str(), name.c_str());
            for (const auto& name : names) ::unlink(name.c_str());
          }
        }) {}
  ~LinkRacer() {
    stop_ = true;
    thread_.join();
  }
  LinkRacer(const LinkRacer&) = delete;
  LinkRacer& operator=(const LinkRacer&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A link that appears at a file's name while the file is downloaded is not
// written through either: presses of "GET IT !" and rounds of 200 plug-in
// downloads at once, against a racer, leave the file it points to as it was.
// A name checked and then opened was written through within a few hundred
// presses and in the first round.
TEST_F(PluginManager, ALinkThatAppearsDuringADownloadIsNotWrittenThrough) {
  constexpr int kPresses = 600;
  constexpr int kRounds = 2;
  constexpr int kRows = 200;
  loadConfig(keyFile_);
  std::ofstream(site_ + "/pics/V.png") << "png";
  std::ofstream(site_ + "/pics/V.icns") << "icns";
  publish("libx.dylib", "plug-in");
  std::string plugins;
  for (int i = 0; i < kRows; ++i)
    plugins +=
        (i ? "," : "") + entry("p" + std::to_string(i), "beta", 1, 0, download("libx.dylib"));
  catalogue(plugins);
  // The files the links point to; each part stops at the first write through.
  const std::string outside[] = {home_.home() + "/outside.png", home_.home() + "/outside.dylib"};
  for (const auto& file : outside) std::ofstream(file) << "mine";
  auto untouched = [](const std::string& file) {
    return fs::is_regular_file(fs::symlink_status(file)) && orv::testing::readFile(file) == "mine";
  };
  orv::testing::CapturedSystemLog log;

  orv::setPictureDirectories(&pictures_);
  orv::devImage press(orv::CatalogueImage{"V", "P", host_ + "/pics/V.png", host_ + "/pics/V.icns"});
  int presses = 0;
  {
    const std::string folder = home_.base() + "/pictures/";
    const LinkRacer racer({folder + "V_P.png", folder + "V_P.icns"}, outside[0]);
    for (; presses < kPresses && untouched(outside[0]); ++presses) press.getImage();
  }
  EXPECT_TRUE(untouched(outside[0])) << "after " << presses << " presses";

  int rounds = 0;
  {
    const LinkRacer racer({pluginFolder() + "/libx.dylib"}, outside[1]);
    for (; rounds < kRounds && untouched(outside[1]); ++rounds) {
      PluginWindow& w = open(state(""));
      ASSERT_EQ(w.rows().size(), static_cast<std::size_t>(kRows));
      for (const auto& [name, r] : w.rows()) r->download();
      for (const auto& [name, r] : w.rows()) ASSERT_TRUE(downloadEnds(r));
    }
  }
  EXPECT_TRUE(untouched(outside[1])) << "after " << rounds << " rounds of " << kRows;
}

// Text from the catalogue is shown as it is written, never as rich text.
TEST_F(PluginManager, CatalogueTextIsPlainText) {
  loadConfig(keyFile_);
  const std::string html = "<b>bold</b><img src=x>";
  catalogue(entry(html, "beta", 1, 0),
            R"({"Proxy":")" + html +
                R"(","Vendor":"<i>v</i>","Product":"<u>p</u>","PNG_URL":"h/p",)"
                R"("ICNS_URL":"h/i"})");
  PluginWindow& w = open();
  RowDisplay* r = row(html);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nameLabel()->text().toStdString(), html);
  const auto& picture = w.records().at(html)->pictures.at(0);
  for (QLabel* label : {r->nameLabel(), r->stabilityLabel(), r->statusLabel(), picture.deviceLabel,
                        picture.downloadedLabel, w.statusLabel()}) {
    SCOPED_TRACE(label->text().toStdString());
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
  }
  EXPECT_EQ(r->description()->toPlainText(), "about " + QString::fromStdString(html));
  EXPECT_FALSE(r->description()->acceptRichText());
}

// A catalogue within the 4 MiB bound, however it is shaped, opens a window
// that can be painted: the window builds a bounded number of rows and
// pictures and logs what it leaves out. (The time bound only catches a hang:
// a busy machine takes half a minute for the 44000 plug-ins.)
TEST_F(PluginManager, HugeCataloguesOpenAWindowThatPaints) {
  loadConfig(keyFile_);
  struct Shape {
    const char* what;
    int plugins;
    int pictures;  // all of the first plug-in
  };
  const Shape shapes[] = {{"one plug-in, 15000 pictures", 1, 15000}, {"44000 plug-ins", 44000, 0}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    std::string plugins, images;
    for (int i = 0; i < shape.plugins; ++i)
      plugins += std::string(i ? "," : "") + R"({"Name":"p)" + std::to_string(i) +
                 R"(","URL":"h/","Description":"","Contact":"","Certification":"beta"})";
    for (int i = 0; i < shape.pictures; ++i)
      images += (i ? "," : "") + picture("p0", "V" + std::to_string(i), "P", "h");
    catalogue(plugins, images);
    ASSERT_LE(fs::file_size(site_ + "/plugins.json"), 4u << 20);
    orv::testing::CapturedSystemLog log;
    const auto start = std::chrono::steady_clock::now();
    PluginWindow& w = open();
    const QImage shot = w.grab().toImage();
    QCoreApplication::processEvents();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    EXPECT_EQ(w.statusLabel()->text(), "CONNECTED");
    EXPECT_FALSE(shot.isNull());
    EXPECT_FALSE(w.rows().empty());
    EXPECT_LE(w.rows().size(), 1000u);
    EXPECT_LE(w.findChildren<QWidget*>().size(), 5000);
    EXPECT_TRUE(log.contains("left out"));
    window_.reset();
  }
}

// Fetches on the GUI thread end by a total deadline, however slowly the
// server keeps sending.
TEST_F(PluginManager, ATricklingServerHoldsTheWindowNoLongerThanTheDeadline) {
  loadConfig(keyFile_);
  catalogue(entry("one", "beta", 1, 0) + "," + entry("two", "release", 2, 0) + "," +
            entry("three", "experimental", 3, 0));
  ASSERT_GT(fs::file_size(site_ + "/plugins.json"), 200u);  // a trickle of 50 s and more
  startServer({{"/plugins.json", Fault::trickle}});
  // Between the 15 s deadline, however late a busy machine ends it, and the
  // trickle's own end.
  const auto generous = std::chrono::seconds(40);
  auto start = std::chrono::steady_clock::now();
  PluginWindow& w = open();
  EXPECT_LT(std::chrono::steady_clock::now() - start, generous);
  EXPECT_EQ(w.statusLabel()->text(), "COULD NOT CONNECT TO WEBSITE");
  start = std::chrono::steady_clock::now();
  w.updateButton()->click();
  EXPECT_LT(std::chrono::steady_clock::now() - start, generous);
  EXPECT_EQ(w.statusLabel()->text(), "TRYING TO CONNECT...");
  EXPECT_TRUE(w.rows().empty());
}

// Downloads that end at once, many of them, while the GUI thread runs its
// events: each worker goes only after its thread is done with it.
TEST_F(PluginManager, ManyShortDownloadsEndCleanly) {
  loadConfig(keyFile_);
  std::string plugins;
  for (int i = 0; i < 40; ++i)
    plugins += (i ? "," : "") + entry("p" + std::to_string(i), "beta", 1, 0,
                                      R"(,"URL":"nohost","MacOS":"libp.dylib")");
  catalogue(plugins);
  PluginWindow& w = open(state(""));
  ASSERT_EQ(w.rows().size(), 40u);
  for (const auto& [name, r] : w.rows()) r->download();
  for (const auto& [name, r] : w.rows()) {
    ASSERT_TRUE(downloadEnds(r));
    EXPECT_EQ(r->statusLabel()->text(), "DOWNLOAD\nFAILED");
  }
  orv::testing::flushDeferredDeletes();
}

// The font the tray agent gives every widget, for as long as it lives.
class AgentFont {
 public:
  AgentFont() : previous_(QApplication::font()) { QApplication::setFont(orv::agentFont()); }
  ~AgentFont() { QApplication::setFont(previous_); }
  AgentFont(const AgentFont&) = delete;
  AgentFont& operator=(const AgentFont&) = delete;

 private:
  QFont previous_;
};

// In the agent's font every text of a sample catalogue fits its cell: names,
// stabilities, status texts and descriptions without scroll bars. Offscreen, and (through
// SplashWindow.RendersUnderXvfb) on a real X server; ORV_SCREENSHOT_DIR keeps the picture.
TEST_F(PluginManager, RendersLegibly) {
  const AgentFont font;
  // "Calibri" is what the window asks for; a metric-compatible face stands in.
  EXPECT_EQ(QFontInfo(QApplication::font()).family(), "Carlito");
  loadConfig(keyFile_);
  publish("libbeaconscan.dylib", "plug-in");
  // Three lines in a wide fallback font, two in the metrics of the font the window asks for.
  const std::string wrapped = "Finds SAP and SDP streams and shows them in the engine";
  auto item = [&](const std::string& name, const char* certification, int major,
                  const std::string& description, const std::string& file = "") {
    return R"({"Name":")" + name + R"(","URL":")" + host_ + R"(/plugins/","Description":")" +
           description + R"(","Contact":"c","Certification":")" + certification + R"(","Major":)" +
           std::to_string(major) + R"(,"Minor":0)" +
           (file.empty() ? "" : R"(,"MacOS":")" + file + R"(")") + "}";
  };
  catalogue(item("libcinderlock.dylib", "experimental", 3,
                 R"(Cinderlock devices: status,\nclocking and routing)") +
                "," + item("libheraldscan.dylib", "release", 1, wrapped) + "," +
                item("libbeaconscan.dylib", "beta", 1, "Beacons", "libbeaconscan.dylib") + "," +
                item("libquillmesh.dylib", "release", 3, "Quillmesh devices"),
            picture("libcinderlock.dylib", "Keystrand", "KS8", host_) + "," +
                picture("libcinderlock.dylib", "Keystrand", "KS16 MkII", host_));
  PluginWindow& w = open(state(R"({"Name":"libcinderlock.dylib","Major":2,"Minor":0},
      {"Name":"libheraldscan.dylib","Major":1,"Minor":0},{"Name":"liblocal.dylib","Major":1,"Minor":0})"));
  RowDisplay* beacon = row("libbeaconscan.dylib");
  ASSERT_NE(beacon, nullptr);
  beacon->download();
  ASSERT_TRUE(downloadEnds(beacon));
  ASSERT_EQ(beacon->statusLabel()->text(), "RESTART ORVANE");
  QCoreApplication::processEvents();
  const QImage shot = w.grab().toImage();
  const QByteArray dir = qgetenv("ORV_SCREENSHOT_DIR");
  if (!dir.isEmpty()) shot.save(QString::fromLocal8Bit(dir) + "/plugin_manager.png");

  for (QLabel* label : w.findChildren<QLabel*>()) {
    if (label->isHidden() || label->text().isEmpty() || label == w.statusLabel()) continue;
    const QFontMetrics metrics(label->font());
    for (const QString& line : label->text().split('\n')) {
      EXPECT_LE(metrics.horizontalAdvance(line), label->contentsRect().width())
          << line.toStdString();
    }
    EXPECT_LE(metrics.height() * (label->text().count('\n') + 1), label->contentsRect().height())
        << label->text().toStdString();
  }
  // The window's status label shows "CONNECTED" in full.
  EXPECT_EQ(w.statusLabel()->text(), "CONNECTED");
  EXPECT_LE(QFontMetrics(w.statusLabel()->font()).horizontalAdvance("CONNECTED"),
            w.statusLabel()->contentsRect().width());
  for (const auto& [name, r] : w.rows()) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(r->description()->verticalScrollBar()->isVisible());
    EXPECT_FALSE(r->description()->horizontalScrollBar()->isVisible());
  }
  EXPECT_EQ(row("libheraldscan.dylib")->description()->toPlainText().toStdString(), wrapped);
}

// An agent process of a case below: it downloads plug-in "x" from the case's
// update server into the case's home and says "downloading" once its
// temporary file is there. Role "kill": it then waits to be killed. Role
// "quit": it runs as the tray agent does, quits as the tray's Quit does, says
// "quit", and waits for its download to end.
TEST(PluginDownloadPeer, Run) {
  const QByteArray role = qgetenv(kPeerRole);
  if (role.isEmpty()) GTEST_SKIP() << "started by the PluginManager cases";
  orv::testing::app();
  orv::Config::instance().load(nullptr);
  const std::string folder = orv::Config::instance().folder(orv::Config::kPlugins);
  const std::set<std::string> before = hiddenFiles(folder);
  QStringList pictures;
  std::unique_ptr<PluginWindow> window;
  RowDisplay* r = nullptr;
  auto startDownload = [&] {
    window = std::make_unique<PluginWindow>();
    orv::json::Document state;
    state.Parse(R"({"Config":{"Plugins":[],"PluginDirectory":[")" + folder + R"("]}})");
    window->updateModel(state);
    window->initialize(&pictures);
    ASSERT_EQ(window->rows().count(kPeerPlugin), 1u);
    r = window->rows().at(kPeerPlugin);
    r->download();
    // A name that was not there: its own file (it may have removed the others).
    ASSERT_TRUE(orv::testing::waitFor(
        [&] {
          for (const auto& name : hiddenFiles(folder))
            if (!before.count(name)) return true;
          return false;
        },
        30000));
    std::printf("downloading\n");
    std::fflush(stdout);
  };
  if (role == "kill") {
    startDownload();
    orv::testing::waitFor([] { return false; }, 120000);
    return;
  }
  // Once the tray agent runs, its Quit, until its own event loop ends (a
  // quit may meet the splash's loop first).
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!orv::MainWindow::instance() || !orv::MainWindow::instance()->tray()) return;
    if (!window) startDownload();
    orv::MainWindow::instance()->tray()->quit();
  });
  poll.start(50);
  EXPECT_EQ(orv::runTrayAgent(orv::testing::app()), 0);
  poll.stop();
  std::printf("quit\n");
  std::fflush(stdout);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(orv::testing::waitFor([&] { return !shown(r->progressBar()); }, 60000));
}

// Downloads killed with SIGKILL, three of them, leave their temporary files;
// the next download into that folder, or the agent's next start, removes
// them, but never the file of a download that still runs in another process.
class KilledDownloads : public PluginManager, public ::testing::WithParamInterface<const char*> {
 protected:
  bool byAgentStart() const { return std::string(GetParam()) == "AgentStart"; }
  // What removes them.
  void clean() {
    if (byAgentStart()) {
      const std::unique_ptr<QProcess> agent = startProcess();
      QByteArray said;
      // It has started once it has said its banner.
      EXPECT_TRUE(says(*agent, "\33[0m", said, 60000)) << said.constData();
      agent->kill();
      agent->waitForFinished(10000);
    } else {
      open(state(""));
      row("quick")->download();
      ASSERT_TRUE(downloadEnds(row("quick")));
      EXPECT_EQ(row("quick")->statusLabel()->text(), "RESTART ORVANE");
      window_.reset();
    }
  }
};

TEST_P(KilledDownloads, LeaveNoTemporaryFile) {
  if (byAgentStart() && qEnvironmentVariableIsEmpty("ORV_AGENT_EXE"))
    GTEST_SKIP() << "needs ORV_AGENT_EXE (run through ctest)";
  publishSlowAndQuickPlugins();
  loadAgentConfig();
  auto startDownloadPeer = [&] {
    std::unique_ptr<QProcess> peer = startProcess("kill");
    QByteArray said;
    EXPECT_TRUE(says(*peer, "downloading\n", said, 60000)) << said.constData();
    return peer;
  };
  for (int i = 0; i < 3; ++i) {
    const std::unique_ptr<QProcess> peer = startDownloadPeer();
    peer->kill();  // SIGKILL
    ASSERT_TRUE(peer->waitForFinished(10000));
  }
  // Each download removed what the one before it left: the last one's stays.
  EXPECT_EQ(hiddenFiles(pluginFolder()).size(), 1u);
  clean();
  EXPECT_TRUE(hiddenFiles(pluginFolder()).empty());

  const std::unique_ptr<QProcess> running = startDownloadPeer();
  const std::set<std::string> live = hiddenFiles(pluginFolder());
  ASSERT_EQ(live.size(), 1u);
  clean();
  EXPECT_EQ(hiddenFiles(pluginFolder()), live);
  running->kill();
  ASSERT_TRUE(running->waitForFinished(10000));
  clean();
  EXPECT_TRUE(hiddenFiles(pluginFolder()).empty());
  EXPECT_EQ(filesIn(pluginFolder()),
            byAgentStart() ? std::set<std::string>{} : std::set<std::string>{"libquick.dylib"});
}

INSTANTIATE_TEST_SUITE_P(PluginManager, KilledDownloads,
                         ::testing::Values("AgentStart", "NextDownloadIntoTheFolder"),
                         [](const auto& info) { return std::string(info.param); });

// The tray agent's Quit during a download removes the download's temporary
// file; the download then fails as the agent ends.
TEST_F(PluginManager, AQuitDuringADownloadRemovesItsTemporaryFile) {
  publishSlowAndQuickPlugins();
  loadAgentConfig();
  const std::unique_ptr<QProcess> peer = startProcess("quit");
  QByteArray said;
  // It quits once its file is there.
  ASSERT_TRUE(says(*peer, "downloading\n", said, 60000)) << said.constData();
  ASSERT_TRUE(says(*peer, "quit\n", said, 60000)) << said.constData();
  EXPECT_TRUE(hiddenFiles(pluginFolder()).empty());
  server_.reset();  // the download ends now
  ASSERT_TRUE(peer->waitForFinished(60000));
  EXPECT_EQ(peer->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(peer->exitCode(), 0);
  EXPECT_TRUE(filesIn(pluginFolder()).empty());
}

// A name of up to 255 bytes can be saved: the temporary file's name does not
// grow with it.
TEST_F(PluginManager, NamesOf250BytesAreSaved) {
  loadConfig(keyFile_);
  const std::string plugin = "lib" + std::string(241, 'n') + ".dylib";
  const std::string vendor(240, 'v');
  ASSERT_EQ(plugin.size(), 250u);
  publish(plugin, "long plug-in");
  std::ofstream(site_ + "/pics/" + vendor + ".png") << "png";
  std::ofstream(site_ + "/pics/" + vendor + ".icns") << "icns";
  catalogue(entry("long", "beta", 1, 0, download(plugin)), picture("long", vendor, "P250", host_));
  PluginWindow& w = open(state(""));
  row("long")->download();
  ASSERT_TRUE(downloadEnds(row("long")));
  EXPECT_EQ(row("long")->statusLabel()->text(), "RESTART ORVANE");
  EXPECT_EQ(orv::testing::readFile(pluginFolder() + "/" + plugin), "long plug-in");
  auto& pics = w.records().at("long")->pictures;
  ASSERT_EQ(pics.size(), 1u);
  pics[0].getButton->click();
  const std::string icns = home_.base() + "/pictures/" + vendor + "_P250.icns";
  ASSERT_EQ(fs::path(icns).filename().string().size(), 250u);
  EXPECT_EQ(orv::testing::readFile(icns), "icns");
  EXPECT_TRUE(shown(pics[0].downloadedLabel));
}

// Only files of our own shape (the prefix and twelve of [0-9a-z]), regular,
// the user's, and held by no writer go: a file that merely resembles one,
// or one that a running write holds, stays as it is. Each write sweeps its
// folder; the agent's start sweeps all three.
TEST_F(PluginManager, OnlyOurStaleTemporaryFilesAreRemoved) {
  loadConfig(keyFile_);
  publish("libp.dylib", "plug-in");
  std::ofstream(site_ + "/pics/V.png") << "png";
  std::ofstream(site_ + "/pics/V.icns") << "icns";
  catalogue(entry("p", "beta", 1, 0, download("libp.dylib")));
  const std::string outside = home_.home() + "/outside";
  std::ofstream(outside) << "mine";
  const std::string stale = ".orvtmp-0123456789az";
  const std::vector<std::string> regular = {
      ".orvtmp-0123456789a",  ".orvtmp-0123456789abc", ".orvtmp-0123456789AB",
      ".orvtmp-01234567.9ab", "orvtmp-0123456789abcd", ".orvtmp_0123456789ab",
      ".libp.dylib.abcdefgh",  // an earlier version's name
  };
  const std::string live = ".orvtmp-live00000000";
  const std::string folderNamed = ".orvtmp-directory000";
  const std::string linkNamed = ".orvtmp-link00000000";
  const std::string fifoNamed = ".orvtmp-fifo00000000";
  const std::string othersNamed = ".orvtmp-others000000";  // another user's
  const bool root = ::geteuid() == 0;

  // Each case's folder, and what writes into it or sweeps it.
  struct Case {
    const char* what;
    std::string folder;
    std::function<void()> write;
  };
  orv::setPictureDirectories(&pictures_);
  const Case cases[] = {
      {"a plug-in download", pluginFolder(),
       [&] {
         open(state(""));
         row("p")->download();
         ASSERT_TRUE(downloadEnds(row("p")));
         EXPECT_EQ(row("p")->statusLabel()->text(), "RESTART ORVANE");
       }},
      {"a picture press", home_.base() + "/pictures",
       [&] {
         orv::devImage press(
             orv::CatalogueImage{"V", "P", host_ + "/pics/V.png", host_ + "/pics/V.icns"});
         press.getImage();
         EXPECT_EQ(orv::testing::readFile(home_.base() + "/pictures/V_P.icns"), "icns");
       }},
      {"a settings save", home_.base(),
       [&] {
         orv::Config::instance().setInt({"mode"}, 1);
         EXPECT_TRUE(orv::Config::instance().save());
       }},
      {"the agent's start", pluginFolder(),
       [&] { orv::Config::instance().removeStaleTemporaryFiles(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string f = c.folder + "/";
    for (const auto& name : regular) std::ofstream(f + name) << "theirs";
    std::ofstream(f + stale) << "ours";
    std::ofstream(f + live) << "ours, still written";
    const int held = ::open((f + live).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    fs::create_directory(f + folderNamed);
    fs::create_symlink(outside, f + linkNamed);
    ASSERT_EQ(::mkfifo((f + fifoNamed).c_str(), 0600), 0);
    if (root) {
      std::ofstream(f + othersNamed) << "theirs";
      ASSERT_EQ(::chown((f + othersNamed).c_str(), 65534, 65534), 0);
    }

    c.write();
    EXPECT_FALSE(fs::exists(fs::symlink_status(f + stale)));
    for (const auto& name : regular) EXPECT_EQ(orv::testing::readFile(f + name), "theirs") << name;
    EXPECT_EQ(orv::testing::readFile(f + live), "ours, still written");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(f + folderNamed)));
    EXPECT_TRUE(fs::is_symlink(f + linkNamed));
    EXPECT_EQ(orv::testing::readFile(outside), "mine");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(f + fifoNamed)));
    if (root) EXPECT_EQ(orv::testing::readFile(f + othersNamed), "theirs");

    ::close(held);
    for (const auto& name : regular) fs::remove(f + name);
    for (const auto& name : {live, folderNamed, linkNamed, fifoNamed, othersNamed})
      fs::remove(f + name);
    window_.reset();
  }
}

TEST_F(PluginManager, DevicePictures) {
  loadConfig(keyFile_);
  std::ofstream(site_ + "/pics/V1.png") << "png";
  std::ofstream(site_ + "/pics/V1.icns") << "icns";
  // A vendor in UTF-8: its address is sent as it stands.
  const std::string utf8 = "Br\xc3\xbchl";
  std::ofstream(site_ + "/pics/" + utf8 + ".png") << "utf-8 png";
  std::ofstream(site_ + "/pics/" + utf8 + ".icns") << "utf-8 icns";
  catalogue(entry("p", "beta", 1, 0),
            picture("p", "V1", "P1", host_) + "," + picture("p", "V2", "P2", host_) + "," +
                picture("p", "..", "P3", host_) + "," + picture("p", "V4", "P4", host_) + "," +
                picture("p", utf8, "P5", host_));
  const std::string folder = home_.base() + "/pictures/";
  std::ofstream(folder + "V4_P4.png") << "png";
  std::ofstream(folder + "V4_P4.icns") << "icns";
  std::ofstream(folder + "V2_P2.png") << "only the png";
  PluginWindow& w = open();
  auto& pictures = w.records().at("p")->pictures;
  ASSERT_EQ(pictures.size(), 5u);
  EXPECT_EQ(row("p")->height(), 250);
  // Both files there: "Downloaded"; only the ".png": "GET IT !".
  EXPECT_TRUE(shown(pictures[3].downloadedLabel));
  EXPECT_FALSE(shown(pictures[3].getButton));
  EXPECT_TRUE(shown(pictures[1].getButton));
  EXPECT_FALSE(shown(pictures[1].downloadedLabel));
  // A name that is no file name is not offered.
  EXPECT_FALSE(pictures[2].getButton->isEnabled());
  EXPECT_EQ(pictures[2].getButton->text(), "N/A");

  pictures[0].getButton->click();
  EXPECT_TRUE(shown(pictures[0].downloadedLabel));
  EXPECT_EQ(orv::testing::readFile(folder + "V1_P1.png"), "png");
  EXPECT_EQ(orv::testing::readFile(folder + "V1_P1.icns"), "icns");
  // Made as new files are made there.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((folder + "V1_P1.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_TRUE(pictures[4].getButton->isEnabled());
  pictures[4].getButton->click();
  EXPECT_TRUE(shown(pictures[4].downloadedLabel));
  EXPECT_EQ(orv::testing::readFile(folder + utf8 + "_P5.png"), "utf-8 png");
  EXPECT_EQ(orv::testing::readFile(folder + utf8 + "_P5.icns"), "utf-8 icns");
  // The server has no V2 pictures: nothing new, the old ".png" untouched.
  pictures[1].getButton->click();
  EXPECT_TRUE(shown(pictures[1].getButton));
  EXPECT_EQ(orv::testing::readFile(folder + "V2_P2.png"), "only the png");
  EXPECT_FALSE(fs::exists(folder + "V2_P2.icns"));
  pictures[2].getImage();
  EXPECT_FALSE(fs::exists(folder + ".._P3.png"));
}

}  // namespace
