// The credential the engine takes from the agent's settings file: the one the
// agent's client sends for the same file, the built-in one whenever the
// agent would run on its defaults.
#include "settings_credential.h"

#include "orv/testing/files.h"
#include "platform/settings_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using orv::testing::TempDir;
using orv::testing::TempHome;
using orv::testing::writeFile;

// The fallback each call passes; a case expects it whenever the file is missing, unreadable or
// rejected, so a wrong parse cannot pass by chance.
constexpr char kBuiltIn[] = "kiln:drop";
// Also the prefix for cases that add bytes after or before valid settings, so only the added bytes
// decide the outcome.
const std::string kAlice = R"({"server":{"credential":"alice:secret"}})";

using orv::settings_file::kMaxBytes;
using orv::settings_file::kMaxCredentialBytes;

// A credential of `length` bytes, "alice:" and then secrets.
std::string credentialOf(std::size_t length) { return "alice:" + std::string(length - 6, 's'); }
// The credential is pasted in without escaping, so it must hold no quote or backslash;
// credentialOf gives only letters, a colon and 's'.
std::string settingsWith(const std::string& credential) {
  return R"({"server":{"credential":")" + credential + R"("}})";
}

// The outer object is one level and each '[' adds one, so nested(3) is {"server":…,"deep":[[]]},
// three levels, and nested(512) reaches exactly 512.
std::string nested(int depth) {
  return R"({"server":{"credential":"alice:secret"},"deep":)" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

// Each case sets up config.json, reads it with the built-in fallback and checks what was printed
// on standard error.
TEST(SettingsCredential, ReadAsTheAgentReadsIt) {
  struct Case {
    const char* what;
    // With none, the file is removed and not written again, so the path does not exist.
    std::optional<std::string> file;  // none: no file
    std::string expected;
    const char* said = "";  // a part of the line on standard error
  };
  // The paired bound cases differ by one byte: kAlice padded with spaces to exactly kMaxBytes is
  // read, and one more space falls back to the built-in.
  const Case cases[] = {
      {"no file", std::nullopt, kBuiltIn},
      {"the setting", kAlice, "alice:secret"},
      {"among other settings",
       R"({"mode":1,"server":{"ip":"10.0.0.1","credential":"alice:secret"},"plugins":[]})",
       "alice:secret"},
      {"escapes", R"({"server":{"credential":"al\u0069ce:s\"x"}})", "alice:s\"x"},
      {"no credential", R"({"server":{"ip":"10.0.0.1"}})", kBuiltIn},
      {"credential not a string", R"({"server":{"credential":7}})", kBuiltIn},
      {"server not an object", R"({"server":"alice:secret"})", kBuiltIn},
      {"server an array", R"({"server":[{"credential":"alice:secret"}]})", kBuiltIn},
      {"elsewhere", R"({"x":{"server":{"credential":"a:b"}},"credential":"c:d"})", kBuiltIn},
      {"deeper in server", R"({"server":{"x":{"credential":"a:b"}}})", kBuiltIn},
      {"first of repeated names",
       R"({"server":{"credential":"alice:secret","credential":"b:2"},"server":{"credential":"c:3"}})",
       "alice:secret"},
      {"first server holds none", R"({"server":{},"server":{"credential":"c:3"}})", kBuiltIn},
      {"not JSON", "server.credential=alice:secret", kBuiltIn},
      {"empty", "", kBuiltIn},
      {"not an object", R"([{"server":{"credential":"alice:secret"}}])", kBuiltIn},
      {"followed by more", kAlice + " {}", kBuiltIn},
      {"number beyond a double", R"({"server":{"credential":"alice:secret"},"n":1e400})", kBuiltIn},
      {"512 levels", nested(512), "alice:secret"},
      {"513 levels", nested(513), kBuiltIn},
      {"byte order mark", "\xEF\xBB\xBF" + kAlice, kBuiltIn},
      {"bytes that are not UTF-8 elsewhere",
       R"({"plugins":[{"descr":"caf)"
       "\xE9\xED\xA0\x80"
       R"("}],"server":{"credential":"alice:secret"}})",
       "alice:secret"},
      {"NUL after the object", kAlice + std::string(1, '\0') + "garbage", "alice:secret"},
      {"NUL inside", R"({"server":{"credential":"alice)" + std::string(1, '\0') + R"(:secret"}})",
       kBuiltIn},
      // libcurl sends these as "alice:" and ":".
      {"no colon", R"({"server":{"credential":"alice"}})", "alice:"},
      {"empty credential", R"({"server":{"credential":""}})", ":"},
      // libcurl takes the text up to a NUL.
      {"escaped NUL", R"({"server":{"credential":"alice:se\u0000cret"}})", "alice:se"},
      {"at the bound of the file", kAlice + std::string(kMaxBytes - kAlice.size(), ' '),
       "alice:secret"},
      {"larger than the bound", kAlice + std::string(kMaxBytes - kAlice.size() + 1, ' '), kBuiltIn,
       "larger than 4194304 bytes"},
      // The agent sends the built-in credential for one it could not send.
      {"credential at its bound", settingsWith(credentialOf(kMaxCredentialBytes)),
       credentialOf(kMaxCredentialBytes)},
      {"credential longer than its bound", settingsWith(credentialOf(kMaxCredentialBytes + 1)),
       kBuiltIn, "\"server\"/\"credential\" is longer than 4096 bytes"},
      {"100 KB credential", settingsWith(credentialOf(100000)), kBuiltIn,
       "\"server\"/\"credential\" is longer than 4096 bytes"},
  };
  const TempDir dir("orv_settings_");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.str() + "/config.json";
    // One path serves every case, so the previous case's file must go first; the first removal
    // fails harmlessly on a missing file.
    std::remove(path.c_str());
    if (c.file) writeFile(path, *c.file);
    // Only output from the read itself is captured, so the checks below judge settingsCredential
    // alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qxen::settingsCredential(path, kBuiltIn), c.expected);
    const std::string said = testing::internal::GetCapturedStderr();
    // Most credentials here contain "secret"; no case, not even one that reports an error, may
    // print it.
    EXPECT_EQ(said.find("secret"), std::string::npos) << said;
    // credentialOf credentials start with "alice:sss"; the message is cut to 200 bytes because the
    // 100 KB case could otherwise flood the failure output.
    EXPECT_EQ(said.find("alice:sss"), std::string::npos) << said.substr(0, 200);
    if (*c.said) {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      // A reported problem takes exactly one line.
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
  }
}

TEST(SettingsCredential, OnlyARegularFileIsRead) {
  const TempDir dir("orv_settings_");
  // A FIFO would hold a reader that waits for a writer.
  const std::string fifo = dir.str() + "/fifo.json";
  // ASSERT ends the test if the FIFO cannot be made, since the next check would mean nothing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(qxen::settingsCredential(fifo, kBuiltIn), kBuiltIn);
  // A directory at the path also gives the built-in.
  EXPECT_EQ(qxen::settingsCredential(dir.str(), kBuiltIn), kBuiltIn);
  writeFile(dir.str() + "/plain", "x");
  // "plain" is a regular file, so nothing can exist beneath it and the read must fall back.
  EXPECT_EQ(qxen::settingsCredential(dir.str() + "/plain/config.json", kBuiltIn), kBuiltIn);
}

TEST(SettingsCredential, TheAgentsFileUnderHome) {
  const TempHome home("orv_settings_home_");
  // The expected path is built from home.str(), so agentSettingsFile follows the HOME that
  // TempHome sets.
  EXPECT_EQ(qxen::agentSettingsFile(),
            home.str() + "/Library/Application Support/Brindle Technologies/orvane/config.json");
  ::unsetenv("HOME");
  EXPECT_EQ(qxen::agentSettingsFile(), "");
  EXPECT_EQ(qxen::settingsCredential(qxen::agentSettingsFile(), kBuiltIn), kBuiltIn);
  ::setenv("HOME", home.str().c_str(), 1);
}

}  // namespace
