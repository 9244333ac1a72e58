#include "platform/app_version.h"
#include "platform/bundle.h"
#include "platform/plist.h"

#include "orv/testing/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using orv::platform::AppVersion;

namespace {

// A bundle folder of our own under a fresh temporary directory.
class BundleFolder {
 public:
  explicit BundleFolder(const std::string& name = "Test") {
    bundle_ = root_.path() / name;
    fs::create_directories(contents() / "MacOS");
  }
  ~BundleFolder() { orv::platform::overrideExecutablePath(); }
  fs::path contents() const { return fs::path(bundle_.string() + ".app") / "Contents"; }
  std::string bundlePath() const { return bundle_.string(); }
  std::string executable() const { return (contents() / "MacOS" / "ORVANE_Agent").string(); }
  fs::path plist() const { return contents() / "Info.plist"; }

  void writePlist(std::optional<std::string> shortVersion, std::optional<std::string> revision,
                  const std::string& extra = "") {
    std::ofstream out(plist());
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleName</key>\n\t<string>ORVANE</string>\n"
        << extra;
    if (shortVersion)
      out << "\t<key>CFBundleShortVersionString</key>\n\t<string>" << *shortVersion
          << "</string>\n";
    if (revision) out << "\t<key>BRSVNRevision</key>\n\t<string>" << *revision << "</string>\n";
    out << "</dict>\n</plist>\n";
  }
  // Moves the Info.plist's modification time so a re-read is noticed.
  void touchPlist(int secondsLater) {
    fs::last_write_time(plist(), fs::last_write_time(plist()) + std::chrono::seconds(secondsLater));
  }

 private:
  orv::testing::TempDir root_{"orv_bundle_"};
  fs::path bundle_;
};

struct PlistCase {
  const char* label;
  std::optional<std::string> shortVersion;
  std::optional<std::string> revision;
  const char* expected;
};

}  // namespace

TEST(ParseVersion, SplitsAtDotsAndB) {
  struct Case {
    const char* text;
    AppVersion expected;
  } cases[] = {
      {"1.2.3.456", {1, 2, 3, 456}},
      {"1.2.3b456", {1, 2, 3, 456}},
      {"", {0, 0, 0, 0}},
      {"1.2.77.0", {1, 2, 77, 0}},
      {" 7. -2.x.9", {7, -2, 0, 9}},
      {"1.2.3.4.5.6", {1, 2, 3, 4}},                                    // excess pieces are dropped
      {"99999999999999999999999999999999999.1", {INT32_MAX, 1, 0, 0}},  // no overflow
  };
  for (const auto& c : cases) {
    AppVersion v{9, 9, 9, 9};
    ASSERT_TRUE(orv::platform::parse_version(v, c.text)) << c.text;
    EXPECT_EQ(v.majorNo, c.expected.majorNo) << c.text;
    EXPECT_EQ(v.minorNo, c.expected.minorNo) << c.text;
    EXPECT_EQ(v.patchNo, c.expected.patchNo) << c.text;
    EXPECT_EQ(v.buildNo, c.expected.buildNo) << c.text;
  }
  AppVersion v;
  EXPECT_FALSE(orv::platform::parse_version(v, nullptr));
}

TEST(FormatVersion, AllZerosIsNone) {
  EXPECT_EQ(orv::platform::format_version(AppVersion{}), "None");
  EXPECT_EQ(orv::platform::format_version(AppVersion{0, 0, 0, 0}), "None");
  EXPECT_EQ(orv::platform::format_version(AppVersion{1, 2, 3, 456}), "1.2.3 b456");
  EXPECT_EQ(orv::platform::format_version(AppVersion{0, 0, 0, 5}), "0.0.0 b5");
}

TEST(AppVersionRecord, ComparesWithoutBuildAndNormalisesOldBuilds) {
  EXPECT_EQ((AppVersion{1, 2, 3, 4}), (AppVersion{1, 2, 3, 5}));
  EXPECT_LT((AppVersion{1, 2, 3, 9}), (AppVersion{1, 3, 0, 0}));
  EXPECT_GT((AppVersion{2, 0, 0, 0}), (AppVersion{1, 9, 9, 9}));
  AppVersion v{1, 0, 0, 45678};
  v.normalizeBuild();
  EXPECT_EQ(v.buildNo, 5678);
  AppVersion small{1, 0, 0, 32689};
  small.normalizeBuild();
  EXPECT_EQ(small.buildNo, 32689);
}

TEST(BundleVersion, ReadsInfoPlistOfTheOwnBundle) {
  const PlistCase cases[] = {
      {"both keys", std::string("1.2.3"), std::string("456"), "1.2.3 b456"},
      {"short version only", std::string("2.0.1"), std::nullopt, "2.0.1 b0"},
      {"all zeros", std::string("0.0.0"), std::string("0"), "None"},
      {"two-part version", std::string("1.2"), std::string("77"), "1.2.77 b0"},
      {"neither key", std::nullopt, std::nullopt, "None"},
  };
  for (const auto& c : cases) {
    BundleFolder bundle;
    bundle.writePlist(c.shortVersion, c.revision);
    orv::platform::overrideExecutablePath(std::optional<std::string>(bundle.executable()));
    EXPECT_EQ(orv::platform::versionText(), c.expected) << c.label;
  }
}

TEST(BundleVersion, NoneOutsideABundleOrWithoutInfoPlist) {
  orv::platform::overrideExecutablePath(std::optional<std::string>("/usr/local/bin/ORVANE_Agent"));
  EXPECT_EQ(orv::platform::versionText(), "None");
  orv::platform::overrideExecutablePath(std::optional<std::string>(std::nullopt));
  EXPECT_EQ(orv::platform::versionText(), "None");
  AppVersion v;
  EXPECT_FALSE(orv::platform::read_own_bundle_version(v));

  BundleFolder bundle;  // no Info.plist written
  orv::platform::overrideExecutablePath(std::optional<std::string>(bundle.executable()));
  EXPECT_EQ(orv::platform::versionText(), "None");
  EXPECT_FALSE(orv::platform::read_own_bundle_version(v));
}

TEST(BundleVersion, UnchangedInfoPlistIsNotReadAgain) {
  BundleFolder bundle;
  bundle.writePlist(std::string("1.2.3"), std::string("4"));
  AppVersion v;
  ASSERT_TRUE(orv::platform::read_bundle_version(v, bundle.bundlePath()));
  EXPECT_EQ(orv::platform::format_version(v), "1.2.3 b4");

  // New contents under the old modification time: not read again.
  const auto stamp = fs::last_write_time(bundle.plist());
  bundle.writePlist(std::string("5.6.7"), std::string("8"));
  fs::last_write_time(bundle.plist(), stamp);
  EXPECT_FALSE(orv::platform::read_bundle_version(v, bundle.bundlePath()));
  EXPECT_EQ(orv::platform::format_version(v), "1.2.3 b4");

  bundle.touchPlist(5);
  EXPECT_TRUE(orv::platform::read_bundle_version(v, bundle.bundlePath()));
  EXPECT_EQ(orv::platform::format_version(v), "5.6.7 b8");
}

TEST(BundleVersion, PathWithShellCharactersIsOnlyAPath) {
  // With a shell pipeline such a name would end the quoting and run a command.
  BundleFolder bundle("We\" $(touch pwned) `id` ';x");
  bundle.writePlist(std::string("3.1.4"), std::string("15"));
  orv::platform::overrideExecutablePath(std::optional<std::string>(bundle.executable()));
  EXPECT_EQ(orv::platform::versionText(), "3.1.4 b15");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(BundleVersion, SkipsNonStringAndNestedMembers) {
  BundleFolder bundle;
  bundle.writePlist(
      std::string("4.5.6"), std::nullopt,
      "\t<key>Nested</key>\n\t<dict><key>BRSVNRevision</key><string>99</string></dict>\n"
      "\t<key>BRSVNRevision</key>\n\t<integer>12</integer>\n");
  orv::platform::overrideExecutablePath(std::optional<std::string>(bundle.executable()));
  EXPECT_EQ(orv::platform::versionText(), "4.5.6 b0");
}

TEST(BundleVersion, BrokenPlistGivesNone) {
  BundleFolder bundle;
  std::ofstream(bundle.plist()) << "<plist><dict><key>CFBundleShortVersionString</key><string>1.0";
  orv::platform::overrideExecutablePath(std::optional<std::string>(bundle.executable()));
  EXPECT_EQ(orv::platform::versionText(), "None");
}

// Info.plist files written by Python's plistlib (plists/make_plists.py),
// each in both forms: the binary one is what the platform's tools compile.
TEST(BundleVersion, ReadsBothFormsOfInfoPlist) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {{"both", "1.2.3 b456"}, {"unicode", "2.0.1 b0"}, {"many", "1.2.77 b0"}};
  for (const auto& c : cases) {
    std::optional<orv::platform::PlistStrings> forms[2];
    for (int binary = 0; binary < 2; ++binary) {
      const std::string fixture =
          std::string(ORV_PLIST_FIXTURES) + "/" + c.name + (binary ? ".binary" : ".xml") + ".plist";
      BundleFolder bundle;
      fs::copy_file(fixture, bundle.plist());
      orv::platform::overrideExecutablePath(std::optional<std::string>(bundle.executable()));
      EXPECT_EQ(orv::platform::versionText(), c.expected) << fixture;
      forms[binary] = orv::platform::readPlistStrings(bundle.plist().string());
      ASSERT_TRUE(forms[binary].has_value()) << fixture;
    }
    EXPECT_EQ(forms[0], forms[1]) << c.name;  // the same strings from either form
  }
  const auto unicode =
      orv::platform::readPlistStrings(std::string(ORV_PLIST_FIXTURES) + "/unicode.binary.plist");
  ASSERT_TRUE(unicode.has_value());
  EXPECT_EQ(unicode->at("CFBundleName"), "Orvane \u2603 \u00e9t\u00e9");
  EXPECT_EQ(unicode->at("Schl\u00fcssel"), "W\u00e4rt");
  const auto both =
      orv::platform::readPlistStrings(std::string(ORV_PLIST_FIXTURES) + "/both.binary.plist");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->count("CFBundleVersion"), 0u);  // an integer
  EXPECT_EQ(both->size(), 3u);
}

// Cut or damaged binary plists give nothing or what they still hold, never
// a read outside the data.
TEST(BundleVersion, DamagedBinaryPlistIsRefusedSafely) {
  const std::string good =
      orv::testing::readFile(std::string(ORV_PLIST_FIXTURES) + "/both.binary.plist");
  ASSERT_GT(good.size(), 40u);
  ASSERT_TRUE(orv::platform::parsePlistStrings(good).has_value());
  for (std::size_t length = 0; length < good.size(); ++length) {
    // A copy of exactly that length, so reading past it is caught.
    const std::unique_ptr<char[]> cut(new char[length + 1]);
    std::memcpy(cut.get(), good.data(), length);
    EXPECT_FALSE(orv::platform::parsePlistStrings(std::string_view(cut.get(), length))) << length;
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (const unsigned char byte : {0x00, 0x0F, 0x5F, 0x6F, 0xDF, 0xFF}) {
      std::string damaged = good;
      damaged[at] = static_cast<char>(byte);
      orv::platform::parsePlistStrings(damaged);
    }
  }
}

TEST(BundleVersion, BuildWritesTheProjectVersionIntoTheBundle) {
  const char* plist = std::getenv("ORV_BUNDLE_PLIST");
  const char* expected = ORV_EXPECTED_VERSION;
  if (!plist) GTEST_SKIP() << "run through ctest";
  const auto values = orv::platform::readPlistStrings(plist);
  ASSERT_TRUE(values.has_value());
  std::string path = plist;
  const auto at = path.find(".app/Contents");
  ASSERT_NE(at, std::string::npos);
  orv::platform::overrideExecutablePath(
      std::optional<std::string>(path.substr(0, at) + ".app/Contents/MacOS/ORVANE_Agent"));
  EXPECT_EQ(orv::platform::versionText(), expected);
  orv::platform::overrideExecutablePath();
}

TEST(BundleContents, UpToTheFirstMacOS) {
  orv::platform::overrideExecutablePath(
      std::optional<std::string>("/Applications/ORVANE.app/Contents/MacOS/ORVANE_Agent"));
  EXPECT_EQ(orv::platform::bundleContents(),
            std::optional<std::string>("/Applications/ORVANE.app/Contents/"));
  orv::platform::overrideExecutablePath(std::optional<std::string>("/opt/orvane/agent"));
  EXPECT_EQ(orv::platform::bundleContents(), std::optional<std::string>("/opt/orvane/agent"));
  orv::platform::overrideExecutablePath(std::optional<std::string>(std::nullopt));
  EXPECT_EQ(orv::platform::bundleContents(), std::nullopt);
  orv::platform::overrideExecutablePath();
}
