#include "Config.h"
#include "HttpClient.h"

#include "agent_test_env.h"
#include "platform/settings_file.h"

#include "rvlog/captured_system_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

namespace {

namespace fs = std::filesystem;
using orv::Config;
using orv::testing::readFile;

const char* const kDefaultPlugins =
    R"J([{"name":"libbeaconscan.dylib","descr":"Default Device discovery via Bonjour","enabled":true},)J"
    R"J({"name":"libheraldscan.dylib","descr":"SAP Streams discovery (Dante & AES67)","enabled":false},)J"
    R"J({"name":"libproxy_quillmesh.dylib","descr":"Brindle platform based devices proxy","enabled":true},)J"
    R"J({"name":"libproxy_brindle.dylib","descr":"Brindle generic proxy","enabled":true},)J"
    R"J({"name":"libproxy_o_cinderlock.dylib","descr":"Brindle legacy proxy","enabled":true},)J"
    R"J({"name":"libproxy_marrowfin.dylib","descr":"Marrowfin based devices proxy","enabled":true},)J"
    R"J({"name":"libkeyStrand.dylib","descr":"Keystrand devices proxy","enabled":false},)J"
    R"J({"name":"libproxy_lumenrift.dylib","descr":"Lumenrift based devices proxy","enabled":false},)J"
    R"J({"name":"libpellimor_jx4.dylib","descr":"Hollbech Pellimor proxy","enabled":false},)J"
    R"J({"name":"libproxy_ledgermock.dylib","descr":"Debugging purpose proxy","enabled":false}])J";

std::string text(const orv::json::Value& value) { return orv::json::toString(value); }

class ConfigStore : public ::testing::Test {
 protected:
  void load() {
    orv::platform::overrideExecutablePath(
        std::optional<std::string>("/Apps/ORVANE.app/Contents/MacOS/ORVANE_Agent"));
    config().load(nullptr);
  }
  static Config& config() { return Config::instance(); }

  orv::testing::AgentHome home;
  orv::testing::CapturedSystemLog syslog;
};

TEST_F(ConfigStore, FirstRunMakesFoldersButNoFileUntilASettingChanges) {
  load();
  for (const char* name :
       {"", "/plugins", "/storage", "/pictures", "/logs", "/connections", "/debug"}) {
    EXPECT_TRUE(fs::is_directory(home.base() + name)) << name;
  }
  EXPECT_EQ(config().configFile(), home.configFile());
  EXPECT_FALSE(fs::exists(home.configFile()));

  config().setString({"server", "ip"}, "10.1.2.3");
  ASSERT_TRUE(config().save());
  EXPECT_EQ(readFile(home.configFile()),
            std::string(R"({"plugins":)") + kDefaultPlugins + R"(,"server":{"ip":"10.1.2.3"}})");
}

TEST_F(ConfigStore, ExistingSettingsGainDefaultPluginsInMemoryOnly) {
  home.writeConfig(R"({"mode":2})");
  load();
  EXPECT_EQ(config().getInt({"mode"}, 4), 2);
  EXPECT_EQ(text(*config().find({"plugins"})), kDefaultPlugins);
  EXPECT_EQ(readFile(home.configFile()), R"({"mode":2})");
  ASSERT_TRUE(config().save());
  EXPECT_EQ(readFile(home.configFile()),
            std::string(R"({"mode":2,"plugins":)") + kDefaultPlugins + "}");
}

TEST_F(ConfigStore, EmptyPluginListIsKept) {
  home.writeConfig(R"({"plugins":[]})");
  load();
  EXPECT_EQ(text(*config().find({"plugins"})), "[]");
  EXPECT_EQ(config().findPlugin("libkeyStrand.dylib"), nullptr);
}

TEST_F(ConfigStore, UnreadableSettingsAreKeptAsideByTheFirstSave) {
  for (const char* broken : {"{\"mode\":", "[1,2]", "\"text\"", "", R"({"mode":2,"x":2.5e308})"}) {
    home.writeConfig(broken);
    config().reset();
    load();
    EXPECT_EQ(config().getInt({"mode"}, 4), 4) << broken;
    EXPECT_NE(config().find({"plugins"}), nullptr) << broken;
    EXPECT_EQ(readFile(home.configFile()), broken);
    EXPECT_FALSE(fs::exists(home.configFile() + ".broken")) << broken;  // load writes nothing
  }
  config().setInt({"mode"}, 1);
  ASSERT_TRUE(config().save());
  EXPECT_EQ(readFile(home.configFile()),
            std::string(R"({"plugins":)") + kDefaultPlugins + R"(,"mode":1})");
  EXPECT_EQ(readFile(home.configFile() + ".broken"), R"({"mode":2,"x":2.5e308})");
  // Later saves have nothing more to keep.
  config().setInt({"mode"}, 2);
  ASSERT_TRUE(config().save());
  EXPECT_FALSE(fs::exists(home.configFile() + ".broken.1"));

  // A second unreadable file never overwrites the copy kept before.
  home.writeConfig("{oops");
  config().reset();
  load();
  ASSERT_TRUE(config().save());
  EXPECT_EQ(readFile(home.configFile() + ".broken"), R"({"mode":2,"x":2.5e308})");
  EXPECT_EQ(readFile(home.configFile() + ".broken.1"), "{oops");
}

// "config.json" of a shape the agent does not read: a FIFO (which would hold
// a reader until a writer comes), a file beyond the bound. The agent runs on
// its defaults, says so in one line and leaves the file as it is, also when
// a setting changes. A credential too long to send is refused alone: the
// default one is sent. The engine reads the same file within the same
// bounds (engine/tests/settings_credential_test.cpp).
TEST_F(ConfigStore, SettingsBeyondTheBoundsRunOnTheDefaultsAndStayAsTheyAre) {
  using orv::settings_file::kMaxBytes;
  using orv::settings_file::kMaxCredentialBytes;
  const auto withCredential = [](std::size_t length) {
    return R"({"mode":2,"server":{"credential":"alice:)" + std::string(length - 6, 's') + R"("}})";
  };
  const std::string sound = withCredential(12);
  const auto padded = [&](std::size_t size) {
    return sound + std::string(size - sound.size(), ' ');
  };
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: a FIFO
    int mode;                         // as read
    std::size_t inFile;               // length of the file's credential
    std::size_t credential;           // length of the credential sent
    const char* said;                 // the one line, or none
    bool saved;                       // a change is saved over the file
  };
  const Case cases[] = {
      {"FIFO", std::nullopt, 4, 0, 9, "are not read (not a regular file); using the defaults",
       false},
      {"larger than the bound", padded(kMaxBytes + 1), 4, 12, 9,
       "are not read (larger than 4194304 bytes); using the defaults", false},
      {"5 MB", padded(5000000), 4, 12, 9, "are not read (larger than 4194304 bytes)", false},
      {"at the bound", padded(kMaxBytes), 2, 12, 12, nullptr, true},
      {"credential longer than its bound", withCredential(kMaxCredentialBytes + 1), 2,
       kMaxCredentialBytes + 1, 9,
       "\"server\"/\"credential\" is longer than 4096 bytes; using the default credential", true},
      {"100 KB credential", withCredential(100000), 2, 100000, 9, "is longer than 4096 bytes",
       true},
      {"credential at its bound", withCredential(kMaxCredentialBytes), 2, kMaxCredentialBytes,
       kMaxCredentialBytes, nullptr, true},
      {"sound", sound, 2, 12, 12, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(home.configFile());
    fs::remove(home.configFile() + ".broken");
    std::filesystem::create_directories(home.base());
    if (c.file)
      home.writeConfig(*c.file);
    else
      ASSERT_EQ(::mkfifo(home.configFile().c_str(), 0600), 0);
    config().reset();
    syslog.clear();
    // A reader that waits for a FIFO's writer is set free, and fails.
    auto loading = std::async(std::launch::async, [this] { load(); });
    if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "load() waits for a writer";
      ::close(::open(home.configFile().c_str(), O_WRONLY | O_NONBLOCK));
    }
    loading.get();

    EXPECT_EQ(config().getInt({"mode"}, 4), c.mode);
    const std::string credential = orv::serverCredential();
    EXPECT_EQ(credential.size(), c.credential);
    EXPECT_EQ(credential.rfind(c.credential == 9 ? "kiln:drop" : "alice:sss", 0), 0u);
    std::vector<std::string> said;
    for (const auto& line : syslog.texts()) {
      EXPECT_EQ(line.find("alice"), std::string::npos) << line.substr(0, 200);
      if (line.find(home.configFile()) != std::string::npos) said.push_back(line);
    }
    if (c.said) {
      EXPECT_EQ(said.size(), 1u);
      if (!said.empty()) EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
    } else {
      EXPECT_TRUE(said.empty()) << said[0];
    }

    config().setInt({"mode"}, 1);
    EXPECT_EQ(config().save(), c.saved);
    EXPECT_FALSE(fs::exists(home.configFile() + ".broken"));
    if (!c.file) {
      EXPECT_TRUE(fs::is_fifo(home.configFile()));
    } else if (!c.saved) {
      EXPECT_TRUE(readFile(home.configFile()) == *c.file) << "the file was changed";
    } else {
      // The credential stays in the file, whatever was sent.
      config().reset();
      load();
      EXPECT_EQ(config().getInt({"mode"}, 4), 1);
      EXPECT_EQ(config().getString({"server", "credential"}, "").size(), c.inFile);
    }
  }
}

// Every setting survives any number of save and load rounds unchanged.
TEST_F(ConfigStore, NumbersSurviveSaveAndLoadExactly) {
  const char* const numbers[] = {"1.5e+260", "0.10000000000000001", "1.7976931348623157e+308",
                                 "4.9406564584124654e-324", "-2.2250738585072014e-308"};
  for (const char* number : numbers) {
    const std::string file = std::string(R"({"x":)") + number + "}";
    home.writeConfig(file);
    for (int round = 0; round < 3; ++round) {
      config().reset();
      load();
      const orv::json::Value* x = config().find({"x"});
      ASSERT_NE(x, nullptr) << number;
      ASSERT_TRUE(x->IsDouble()) << number;
      EXPECT_EQ(x->GetDouble(), std::strtod(number, nullptr)) << number << " round " << round;
      ASSERT_TRUE(config().save()) << number;
    }
  }
}

// The file holds the engine credential: owner-only, whatever mode an older
// file had.
TEST_F(ConfigStore, SaveReplacesTheFileWholeOwnerOnlyAndLeavesNoTemporaryFile) {
  const int oldModes[] = {-1, 0644, 0640, 0666, 0600};  // -1: no file yet
  for (const int oldMode : oldModes) {
    fs::remove(home.configFile());
    if (oldMode >= 0) {
      home.writeConfig(R"({"mode":2,"plugins":[]})");
      ::chmod(home.configFile().c_str(), static_cast<mode_t>(oldMode));
    }
    config().reset();
    load();
    config().setInt({"mode"}, 1);
    ASSERT_TRUE(config().save());
    EXPECT_EQ(readFile(home.configFile()),
              oldMode >= 0 ? R"({"mode":1,"plugins":[]})"
                           : std::string(R"({"plugins":)") + kDefaultPlugins + R"(,"mode":1})");
    struct stat st {};
    ASSERT_EQ(::stat(home.configFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << oldMode;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(home.base())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
  }
}

TEST_F(ConfigStore, FailedSaveIsLoggedAndKeepsTheChangeInMemory) {
  load();
  // A folder where the file should be: the rename cannot replace it.
  fs::create_directories(home.configFile() + "/occupied");
  config().setString({"server", "ip"}, "10.0.0.9");
  EXPECT_FALSE(config().save());
  EXPECT_EQ(config().getString({"server", "ip"}, ""), "10.0.0.9");
  EXPECT_TRUE(fs::is_directory(home.configFile() + "/occupied"));
  ASSERT_FALSE(syslog.lines().empty());
  EXPECT_EQ(syslog.lines().back().priority, 3);
  EXPECT_TRUE(syslog.contains("Settings not saved to " + home.configFile()));
  int leftovers = 0;
  for (const auto& entry : fs::directory_iterator(home.base()))
    leftovers += entry.is_regular_file();
  EXPECT_EQ(leftovers, 0);
}

TEST_F(ConfigStore, NonFiniteNumberNeverReachesTheFile) {
  home.writeConfig(R"({"mode":2})");
  load();
  config().set({"ratio"}, orv::json::Value(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(config().save());
  EXPECT_EQ(readFile(home.configFile()), R"({"mode":2})");
}

TEST_F(ConfigStore, WithoutHomeSettingsLiveInMemoryOnly) {
  ::unsetenv("HOME");
  load();
  EXPECT_EQ(syslog.lines().size(), 1u);
  EXPECT_TRUE(syslog.contains("HOME is not set"));
  EXPECT_TRUE(config().configFile().empty());
  EXPECT_NE(config().find({"plugins"}), nullptr);
  config().setInt({"mode"}, 2);
  EXPECT_EQ(config().getInt({"mode"}, 4), 2);
  EXPECT_FALSE(config().save());
  EXPECT_FALSE(fs::exists("/Library/Application Support/Brindle Technologies"));
}

TEST_F(ConfigStore, WritesCreateMissingObjectsAndReplaceOtherKinds) {
  home.writeConfig(R"({"mode":4,"server":"10.0.0.1"})");
  load();
  config().setString({"server", "ip"}, "10.0.0.2");
  EXPECT_EQ(config().getString({"server", "ip"}, ""), "10.0.0.2");
  EXPECT_TRUE(syslog.contains("replacing \"server\""));

  config().setString({"discovery", "name"}, "x");
  EXPECT_EQ(text(config().document()),
            std::string(R"({"mode":4,"server":{"ip":"10.0.0.2"},"plugins":)") + kDefaultPlugins +
                R"(,"discovery":{"name":"x"}})");
}

TEST_F(ConfigStore, ReadsYieldDefaultsForMissingOrOtherKinds) {
  home.writeConfig(R"({"mode":null,"name":"n","count":"7","server":"s","big":3000000000})");
  load();
  struct ReadCase {
    orv::JsonPath path;
    int expectedInt;
    std::string expectedString;
  };
  const ReadCase cases[] = {
      {{"mode"}, 0, "dflt"},           // null reads as 0
      {{"name"}, -1, "n"},             //
      {{"count"}, -1, "7"},            // a number in a string is not a number
      {{"missing"}, -1, "dflt"},       //
      {{"server", "ip"}, -1, "dflt"},  // through a string: logged, default
      {{"big"}, -1, "dflt"},           // beyond 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config().getInt(c.path, -1), c.expectedInt) << c.path.front();
    EXPECT_EQ(config().getString(c.path, "dflt"), c.expectedString) << c.path.front();
  }
  EXPECT_TRUE(syslog.contains("not an object [ip]"));
}

TEST_F(ConfigStore, FindsPluginsByExactFileName) {
  home.writeConfig(
      R"({"plugins":[{"name":5},{"descr":"no name"},"text",{"name":"libA.dylib\u0000x","descr":"nul"},)"
      R"({"name":"libA.dylib","descr":"first"},{"name":"libA.dylib","descr":"second"}]})");
  load();
  const auto* found = config().findPlugin("libA.dylib");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(text(*found), R"({"name":"libA.dylib","descr":"first"})");
  EXPECT_EQ(config().findPlugin("liba.dylib"), nullptr);
  EXPECT_EQ(config().findPlugin("libA"), nullptr);

  config().reset();
  home.writeConfig(R"({"plugins":{"name":"libA.dylib"}})");
  load();
  EXPECT_EQ(config().findPlugin("libA.dylib"), nullptr);
}

TEST_F(ConfigStore, BundlePathsComeFromTheExecutablePath) {
  struct BundleCase {
    std::optional<std::string> executable;
    std::vector<std::string> extraPluginDirectories;
    std::string webapp;
  };
  const BundleCase cases[] = {
      {"/Apps/ORVANE.app/Contents/MacOS/ORVANE_Agent",
       {"/Apps/ORVANE.app/Contents//PlugIns/plugins"},
       "/Apps/ORVANE.app/Contents//webapp"},
      {"/opt/orvane/agent", {"/opt/orvane/agent/PlugIns/plugins"}, "/opt/orvane/agent/webapp"},
      {std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    config().reset();
    orv::platform::overrideExecutablePath(c.executable);
    config().load(nullptr);
    std::vector<std::string> expected{home.base() + "/plugins"};
    expected.insert(expected.end(), c.extraPluginDirectories.begin(),
                    c.extraPluginDirectories.end());
    EXPECT_EQ(config().pluginDirectories(), expected);
    EXPECT_EQ(config().folder(Config::kWebApp), c.webapp);
  }
  EXPECT_EQ(config().path(Config::kPictures, "vendor_product", ".png"),
            home.base() + "/pictures/vendor_product.png");
}

TEST_F(ConfigStore, LoadsAGivenFile) {
  const std::string file = home.home() + "/elsewhere.json";
  std::ofstream(file) << R"({"mode":1})";
  config().load(file.c_str());
  EXPECT_EQ(config().configFile(), file);
  EXPECT_EQ(config().getInt({"mode"}, 4), 1);
  EXPECT_TRUE(orv::fileExists(file.c_str()));
  EXPECT_FALSE(orv::fileExists(home.base().c_str()));
}

// The temporary file's name does not grow with the file's: a name of 250
// bytes saves, and nothing is left beside it.
TEST_F(ConfigStore, AFileNamedWith250BytesSaves) {
  const std::string name = std::string(245, 'c') + ".json";
  const std::string file = home.home() + "/" + name;
  std::ofstream(file) << R"({"mode":1,"plugins":[]})";
  config().load(file.c_str());
  config().setInt({"mode"}, 2);
  ASSERT_TRUE(config().save());
  EXPECT_EQ(readFile(file), R"({"mode":2,"plugins":[]})");
  for (const auto& entry : fs::directory_iterator(home.home()))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

}  // namespace
