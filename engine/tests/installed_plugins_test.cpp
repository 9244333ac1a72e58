// The engine's state names the plug-ins found in its plug-in folders, with
// the version each reports through its own version entry.
#include "QuorvexEngine.h"

#include "orv/testing/engine_state.h"
#include "orv/testing/files.h"
#include "orv/testing/raw_http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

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

// A running engine reads each plug-in's version once, on its own worker
// thread, and again only when the file changes: the probe plug-in notes
// every load and the thread it ran on.
TEST(EngineInstalledPlugins, VersionsAreReadOnceAndAgainWhenAFileChanges) {
  const orv::testing::TempHome tempHome("orv_engine_cache_");
  const fs::path& home = tempHome.path();
  const fs::path folder = home / "Library/Application Support/Brindle Technologies/orvane/plugins";
  fs::create_directories(folder);
  const fs::path loads = home / "loads";
  // Whole files only, as the plug-in manager installs them.
  const auto install = [&](const char* probe) {
    fs::copy_file(probe, home / "next", fs::copy_options::overwrite_existing);
    fs::rename(home / "next", folder / "libprobe.dylib");
  };
  install(ORV_VERSION_PROBE_1);
  ::setenv("ORV_PROBE_LOADS", loads.c_str(), 1);
  struct Restore {
    ~Restore() {
      QXEN_Uninitialize();
      ::unsetenv("ORV_PROBE_LOADS");
    }
  } restore;

  ASSERT_EQ(QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN), 0);
  const int port = orv::testing::enginePort();
  const std::string request =
      "POST /get HTTP/1.1\r\nHost: x\r\nAuthorization: Basic a2lsbjpkcm9w\r\n"
      "Content-Length: 13\r\n\r\n{\"Path\": \"$\"}";
  const auto plugins = [&] {
    const auto reply = orv::testing::roundTrip(port, request);
    EXPECT_EQ(reply.status, 200) << reply.head;
    return nlohmann::json::parse(reply.body, nullptr, false)["Config"]["Plugins"];
  };
  const auto probe = [](int minor) {
    return nlohmann::json::array({{{"Name", "libprobe.dylib"}, {"Major", 7}, {"Minor", minor}}});
  };

  for (int i = 0; i < 5; ++i) EXPECT_EQ(plugins(), probe(1));
  EXPECT_EQ(linesOf(loads), std::vector<std::string>{"qxen-plugins"});

  install(ORV_VERSION_PROBE_2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(plugins(), probe(2));
  EXPECT_EQ(linesOf(loads), (std::vector<std::string>{"qxen-plugins", "qxen-plugins"}));

  fs::remove(folder / "libprobe.dylib");
  EXPECT_EQ(plugins(), nlohmann::json::array());
  EXPECT_EQ(linesOf(loads).size(), 2u);
}

}  // namespace
