// The engine's state names the plug-ins found in its plug-in folders, with
// the version each reports through its own version entry.
#include "QuorvexEngine.h"

#include "orv/testing/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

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

}  // namespace
