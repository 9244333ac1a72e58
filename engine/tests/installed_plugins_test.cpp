// The engine's state names the plug-ins found in its plug-in folders, with
// the version each reports through its own version entry.
#include "QuorvexEngine.h"

#include "orv/testing/engine_state.h"
#include "orv/testing/eventually.h"
#include "orv/testing/files.h"
#include "orv/testing/raw_http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orv::testing::eventually;
using orv::testing::roundTrip;
using namespace std::chrono_literals;

std::vector<std::string> linesOf(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(EngineInstalledPlugins, ListedFromThePerUserFolderWithTheirVersions) {
  std::optional<orv::testing::TempHome> home(std::in_place, "orv_engine_home_");
  const fs::path folder =
      home->path() / "Library/Application Support/Brindle Technologies/orvane/plugins";
  fs::create_directories(folder);
  for (const char* name : {"libkeyStrand.dylib", "libheraldscan.dylib"})
    fs::copy_file(fs::path(ORV_BUNDLE_PLUGINS) / name, folder / name);
  std::ofstream(folder / "libbroken.dylib") << "not a library";
  std::ofstream(folder / "notes.txt") << "not a plug-in";
  fs::create_directories(folder / "libfolder.dylib");

  char* text = nullptr;
  ASSERT_EQ(QXEN_Get("@config", &text, nullptr), 0);
  const auto config = nlohmann::json::parse(text)["Config"];
  QXEN_ReleaseJsonString(text);
  home.reset();

  EXPECT_EQ(config["Plugins"], nlohmann::json::parse(R"([
      {"Name":"libheraldscan.dylib","Major":0,"Minor":3},
      {"Name":"libkeyStrand.dylib","Major":1,"Minor":4}])"));
  ASSERT_TRUE(config["PluginDirectory"].is_array());
  ASSERT_EQ(config["PluginDirectory"].size(), 2u);
  EXPECT_EQ(config["PluginDirectory"][0], folder.string());
  const std::string bundle = config["PluginDirectory"][1];
  EXPECT_EQ(bundle.substr(bundle.size() - 16), "/PlugIns/plugins");
}

const char kPluginFolder[] = "Library/Application Support/Brindle Technologies/orvane/plugins";

const std::string kGet =
    "POST /get HTTP/1.1\r\nHost: x\r\nAuthorization: Basic a2lsbjpkcm9w\r\n"
    "Content-Length: 13\r\n\r\n{\"Path\": \"$\"}";

// A running engine, in a HOME of its own with an empty per-user plug-in
// folder; the plug-ins get their loads file.
class RunningEngine {
 public:
  RunningEngine() : home_("orv_engine_plugins_"), folder_(home_.path() / kPluginFolder) {
    fs::create_directories(folder_);
    ::setenv("ORV_PROBE_LOADS", loads().c_str(), 1);
  }
  ~RunningEngine() {
    QXEN_Uninitialize();
    ::unsetenv("ORV_PROBE_LOADS");
  }
  bool start() {
    if (QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN) != 0) return false;
    port_ = orv::testing::enginePort();
    return port_ > 0;
  }
  const fs::path& home() const { return home_.path(); }
  const fs::path& folder() const { return folder_; }
  fs::path loads() const { return home_.path() / "loads"; }
  int port() const { return port_; }
  // Whole files only, as the plug-in manager installs them.
  void install(const char* plugin, const char* name) const {
    fs::copy_file(plugin, home() / "next", fs::copy_options::overwrite_existing);
    fs::rename(home() / "next", folder_ / name);
  }
  // "Plugins" of the answer to /get; null when no answer came in time.
  nlohmann::json plugins(std::chrono::milliseconds bound = 20s) const {
    const auto reply = orv::testing::roundTrip(port_, kGet, bound);
    if (reply.status != 200) return nullptr;
    return nlohmann::json::parse(reply.body, nullptr, false)["Config"]["Plugins"];
  }

 private:
  orv::testing::TempHome home_;
  fs::path folder_;
  int port_ = 0;
};

nlohmann::json probe(const char* name, int minor) {
  return {{"Name", name}, {"Major", 7}, {"Minor", minor}};
}

// A running engine reads each plug-in's version once, in a process of its
// own, and again only when the file changes, also when it is replaced under
// the same name: the probe plug-in notes every load, its process and the
// descriptors it holds.
TEST(EngineInstalledPlugins, VersionsAreReadOnceAndAgainWhenAFileChanges) {
  RunningEngine engine;
  engine.install(ORV_VERSION_PROBE_1, "libprobe.dylib");
  ASSERT_TRUE(engine.start());
  const auto probe1 = nlohmann::json::array({probe("libprobe.dylib", 1)});
  const auto probe2 = nlohmann::json::array({probe("libprobe.dylib", 2)});

  EXPECT_TRUE(eventually([&] { return engine.plugins() == probe1; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(engine.plugins(), probe1);
  // Loaded by a process that holds none of the engine's descriptors.
  const auto loads = linesOf(engine.loads());
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_NE(std::stoi(loads[0]), ::getpid());
  EXPECT_EQ(loads[0].substr(loads[0].find(' ')), " 0");

  engine.install(ORV_VERSION_PROBE_2, "libprobe.dylib");
  EXPECT_TRUE(eventually([&] { return engine.plugins() == probe2; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.plugins(), probe2);
  EXPECT_EQ(linesOf(engine.loads()).size(), 2u);

  fs::remove(engine.folder() / "libprobe.dylib");
  EXPECT_TRUE(eventually([&] { return engine.plugins() == nlohmann::json::array(); }));
  EXPECT_EQ(linesOf(engine.loads()).size(), 2u);
}

// A copy in progress (the first 8,000 bytes of a plug-in), a file that is no
// library and a plug-in that crashes while it loads: each is skipped with a
// log line and the engine serves on; the copy is read again once it is whole.
TEST(EngineInstalledPlugins, NoFileInAPluginFolderEndsTheEngine) {
  RunningEngine engine;
  const std::string whole =
      orv::testing::readFile(fs::path(ORV_BUNDLE_PLUGINS) / "libheraldscan.dylib");
  ASSERT_GT(whole.size(), 8000u);
  const fs::path copy = engine.folder() / "libheraldscan.dylib";
  std::ofstream(copy, std::ios::binary) << whole.substr(0, 8000);
  std::ofstream(engine.folder() / "libnotalibrary.dylib") << "not a library";
  engine.install(ORV_VERSION_PROBE_CRASH, "libstartupcrash.dylib");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(engine.start());

  EXPECT_EQ(engine.plugins(), nlohmann::json::array());
  // Read and skipped: an empty list is no proof that they were.
  EXPECT_TRUE(eventually([&] { return linesOf(engine.loads()).size() == 1; }));
  EXPECT_EQ(engine.plugins(), nlohmann::json::array());
  EXPECT_EQ(roundTrip(engine.port(), "GET / HTTP/1.1\r\n\r\n").status, 200);

  std::ofstream(copy, std::ios::binary | std::ios::app) << whole.substr(8000);
  EXPECT_TRUE(eventually([&] {
    return engine.plugins() ==
           nlohmann::json::parse(R"([{"Name":"libheraldscan.dylib","Major":0,"Minor":3}])");
  }));
  QXEN_Uninitialize();
  const std::string log = testing::internal::GetCapturedStderr();
  for (const char* name : {"libheraldscan.dylib", "libnotalibrary.dylib", "libstartupcrash.dylib"})
    EXPECT_NE(log.find("skipped " + (engine.folder() / name).string() + ": "), std::string::npos)
        << name << "\n"
        << log;
}

// A plug-in that hangs in its version entry holds up no request: /get
// answers with the versions last read after a short wait, the other
// requests at once, and the hanging reader is ended, so a change after it
// is read. (Every client has a deadline far below the hang.)
TEST(EngineInstalledPlugins, AHangingPluginHoldsUpNoRequest) {
  RunningEngine engine;
  engine.install(ORV_VERSION_PROBE_HANG, "libhang.dylib");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] { return linesOf(engine.loads()).size() == 1; }));
  const int reader = std::stoi(linesOf(engine.loads())[0]);

  EXPECT_EQ(engine.plugins(5s), nlohmann::json::array());
  EXPECT_EQ(roundTrip(engine.port(), "GET / HTTP/1.1\r\n\r\n", 5s).status, 200);
  EXPECT_EQ(roundTrip(engine.port(),
                      "POST /set_interface_filters HTTP/1.1\r\nAuthorization: Basic "
                      "a2lsbjpkcm9w\r\nContent-Length: 2\r\n\r\n[]",
                      5s)
                .status,
            200);

  engine.install(ORV_VERSION_PROBE_1, "libprobe.dylib");
  EXPECT_TRUE(eventually(
      [&] { return engine.plugins(5s) == nlohmann::json::array({probe("libprobe.dylib", 1)}); }));
  EXPECT_TRUE(eventually([&] { return ::kill(reader, 0) != 0; })) << "reader " << reader;
  QXEN_Uninitialize();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("answering with the versions last read"), std::string::npos) << log;
  EXPECT_NE(
      log.find("skipped " + (engine.folder() / "libhang.dylib").string() + ": no version within"),
      std::string::npos)
      << log;
}

}  // namespace
