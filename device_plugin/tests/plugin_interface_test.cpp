// The plug-in's C interface, driven through dlopen and QXEN_Get_By_Id as the
// engine drives it.
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

using orv::testing::closedLoopbackPort;
using orv::testing::initJson;
using orv::testing::plugin;
using orv::testing::readLog;

namespace {

// Concatenates the two log files so that a search finds a line in whichever file it was written
// to. The refusal test treats the text past an earlier length as what one call added, so it needs
// both files to only grow.
std::string allLogs() { return readLog("Keystrand_uninit.log") + readLog("keystrand"); }

// A callback that does nothing, for registrations that need a non-null function. A null function
// is refused, as the token test shows.
void ignoreChanges(void*, const char*) {}

// A proxy for a device that refuses connections: enough for the entries
// that only need a live handle.
struct UnreachableProxy {
  // Stays null if create fails, because the EXPECT_EQ records the failure but lets the test go on.
  void* handle = nullptr;
  explicit UnreachableProxy(unsigned int id) {
    // The loopback port has no listener, so create succeeds without any device answering.
    const std::string text = initJson("Keystrand ZANDREL.16", "127.0.0.1", closedLoopbackPort());
    EXPECT_EQ(0, plugin().create(id, text.c_str(), &handle));
  }
  // Runs on scope exit. The unregister-after-delete test relies on this to delete the proxy before
  // it unregisters the token.
  ~UnreachableProxy() { plugin().destroy(handle); }
};

TEST(keystrandInterface, EntryTableHandsOutThirteenEntries) {
  const auto& p = plugin();
  // Ids 0 to 12 all give an entry, and 13, 14, 100 and UINT_MAX give null, so the table has
  // exactly thirteen slots.
  for (unsigned int id = 0; id <= 12; ++id) EXPECT_NE(nullptr, p.getById(id)) << id;
  for (unsigned int id : {13u, 14u, 100u, UINT_MAX}) EXPECT_EQ(nullptr, p.getById(id)) << id;
  // A fresh lookup of id 12 must return the same pointer that pluginEntries stored as version.
  EXPECT_EQ(reinterpret_cast<QXEN_Function>(p.version), p.getById(12));
}

TEST(keystrandInterface, InfoDescribesThePlugin) {
  char* text = nullptr;
  // info allocates the text, and it must go back through release. Releasing null also returns 0.
  ASSERT_EQ(0, plugin().info(&text));
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ(
      R"({"ApiVersion":"0.10.0","Description":"Proxy for many Ravenna interfaces","Manufacturer":"Keystrand Technologies","Version":"1.4.0"})",
      text);
  EXPECT_EQ(0, plugin().release(text));
  EXPECT_EQ(0, plugin().release(nullptr));
  const std::string log = allLogs();
  EXPECT_NE(std::string::npos, log.find("Engine requests plugin factory info:"));
  EXPECT_NE(std::string::npos, log.find(" => {\"ApiVersion\""));

  // With nowhere to write the text, info returns -1.
  EXPECT_EQ(-1, plugin().info(nullptr));
}

TEST(keystrandInterface, VersionWritesOnlyThroughGivenPointers) {
  struct Case {
    bool major, minor, name;
  };
  // Each case passes some of the three out-pointers as null. Only the non-null ones may be
  // written, and the -7 and null sentinels prove the others stay untouched.
  for (const Case c : {Case{false, false, false}, Case{false, false, true}, Case{true, true, false},
                       Case{true, false, true}}) {
    int major = -7;
    int minor = -7;
    char* name = nullptr;
    EXPECT_EQ(0, plugin().version(c.major ? &major : nullptr, c.minor ? &minor : nullptr,
                                  c.name ? &name : nullptr));
    EXPECT_EQ(c.major ? 1 : -7, major);
    // 1 and 4 agree with the "1.4.0" Version reported by info.
    EXPECT_EQ(c.minor ? 4 : -7, minor);
    if (c.name) {
      ASSERT_NE(nullptr, name);
      EXPECT_EQ(9u, std::strlen(name));
      EXPECT_STREQ("keystrand", name);
      plugin().release(name);
    } else {
      EXPECT_EQ(nullptr, name);
    }
  }
}

TEST(keystrandInterface, PriorityIsTenForAnyHandle) {
  // The handle is ignored, so null and an arbitrary pointer both give 10.
  EXPECT_EQ(10, plugin().priority(nullptr));
  int something = 0;
  EXPECT_EQ(10, plugin().priority(&something));
}

TEST(keystrandInterface, InitializeAndUninitializeLog) {
  EXPECT_EQ(0, plugin().initialize());
  EXPECT_EQ(0, plugin().uninitialize());
  const std::string log = allLogs();
  // Each line is searched with the ":\t" that ends its timestamp, so a match must be a whole
  // logged line.
  EXPECT_NE(std::string::npos, log.find(":\tPlugin Factory initialized\n"));
  EXPECT_NE(std::string::npos, log.find(":\tPlugin Version: 1.4.0\n"));
  EXPECT_NE(std::string::npos, log.find(":\tAPI Version: 0.10.0\n"));
  EXPECT_NE(std::string::npos, log.find(":\tPlugin Factory uninitialized\n"));
}

TEST(keystrandInterface, AcceptServesEveryModelsType) {
  for (const char* type : {"Keystrand ZANDREL.16", "Keystrand TOVRIK.NET", "Keystrand GENERIC",
                           "Hollbeck JX4", "Keystrand SELVANE-CADDOW-IO", "Keystrand OSTREVI-RAV",
                           "Keystrand YARROWIN", "Keystrand Vessmar Ravenna", "ILDRIC NIVARO",
                           "Hollbeck-WBX", "prefix Keystrand YARROWIN suffix"}) {
    const std::string text = initJson(type, "192.168.1.20", 80);
    EXPECT_EQ(0, plugin().accept(text.c_str())) << type;
    EXPECT_NE(std::string::npos, allLogs().find("Trying: " + text + "\n")) << type;
  }
  // Only the second file is searched, because acceptance switches logging to it.
  EXPECT_NE(std::string::npos, readLog("keystrand").find("Accepted device JSON\n"));
}

TEST(keystrandInterface, AcceptRefusesWhatItDoesNotServe) {
  struct Case {
    const char* name;
    std::string text;
    // An empty string requires the parse-error line to be present with any message. find("")
    // matches at any offset up to the end, so at `failed` it always succeeds.
    const char* parseError;  // null: no "parsing ... failed" line expected
  };
  // A Subtypes object with members is refused, while an empty object is accepted in the next test.
  // An integer Type is refused with a parse error, and a missing Subtypes or a non-object document
  // is refused without one.
  const std::vector<Case> cases = {
      {"no Subtypes",
       R"({"Origin":"mDNS","Type":"Keystrand ZANDREL.16","Ip":"10.0.0.1","Port":80})", nullptr},
      {"not an object", R"(["Keystrand ZANDREL.16"])", nullptr},
      {"not JSON", "{Type: zandrel", "parse"},
      {"port as text",
       R"({"Origin":"","Type":"Hollbeck JX4","Subtypes":[],"Ip":"10.0.0.1","Port":"80"})",
       "Not an unsigned int"},
      {"port negative",
       R"({"Origin":"","Type":"Hollbeck JX4","Subtypes":[],"Ip":"10.0.0.1","Port":-1})",
       "Not an unsigned int"},
      {"lower case type", initJson("keystrand zandrel.16", "10.0.0.1", 80),
       "No matching configuration found"},
      {"empty type", initJson("", "10.0.0.1", 80), "No matching configuration found"},
      {"type not text", R"({"Origin":"","Type":5,"Subtypes":[],"Ip":"10.0.0.1","Port":80})", ""},
      {"subtypes object with members",
       R"({"Origin":"","Type":"Hollbeck JX4","Subtypes":{"a":1},"Ip":"x","Port":80})", ""},
  };
  for (const auto& c : cases) {
    const std::string before = allLogs();
    EXPECT_EQ(-1, plugin().accept(c.text.c_str())) << c.name;
    // The text past the earlier combined length is taken as what this accept call logged.
    const std::string added = allLogs().substr(before.size());
    EXPECT_NE(std::string::npos, added.find("Neglected device JSON\n")) << c.name;
    const auto failed = added.find("ERROR: parsing initialization JSON failed: ");
    if (c.parseError) {
      ASSERT_NE(std::string::npos, failed) << c.name << ": " << added;
      EXPECT_NE(std::string::npos, added.find(c.parseError, failed)) << c.name << ": " << added;
    } else {
      EXPECT_EQ(std::string::npos, failed) << c.name << ": " << added;
    }
  }
  // A null text returns -1 with its own error line rather than a parse error.
  EXPECT_EQ(-1, plugin().accept(nullptr));
  EXPECT_NE(std::string::npos, allLogs().find("ERROR: Invalid initialization JSON\n"));
}

TEST(keystrandInterface, AcceptOfSubtypesKinds) {
  // Another kind than an array counts as empty; only an object with members
  // is an error.
  for (const char* subtypes : {"[]", "null", "7", "\"x\"", "{}"}) {
    const std::string text = std::string(R"({"Origin":"","Type":"Hollbeck-WBX","Subtypes":)") +
                             subtypes + R"(,"Ip":"10.0.0.1","Port":80.9})";
    EXPECT_EQ(0, plugin().accept(text.c_str())) << subtypes;
  }
}

TEST(keystrandInterface, CreateKeepsTheLowSixteenBitsOfThePort) {
  void* handle = nullptr;
  const std::string text = initJson("Keystrand GENERIC", "127.0.0.1", 70000);
  // 70000 is 65536 + 4464, so the expected log shows the port truncated to its low 16 bits.
  ASSERT_EQ(0, plugin().create(7, text.c_str(), &handle));
  ASSERT_NE(nullptr, handle);
  const std::string log = allLogs();
  EXPECT_NE(std::string::npos, log.find("Creating device proxy with ID: 7...\n"));
  EXPECT_NE(std::string::npos, log.find("Creating new proxy for device at 127.0.0.1:4464...\n"));
  EXPECT_EQ(0, plugin().destroy(handle));
  EXPECT_NE(std::string::npos, readLog("keystrand").find("Deleting device proxy with ID: 7...\n"));
}

TEST(keystrandInterface, CreateRefusals) {
  // A non-null sentinel lets the test see that a refused create leaves the handle unchanged.
  void* handle = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(-1, plugin().create(3, initJson("nothing we serve", "127.0.0.1", 80).c_str(), &handle));
  EXPECT_EQ(reinterpret_cast<void*>(0x1), handle);
  EXPECT_NE(std::string::npos, allLogs().find("ERROR: invalid init JSON\n"));

  // The JSON is valid here. Only the null out-pointer causes the refusal and its log line.
  EXPECT_EQ(-1, plugin().create(3, initJson("Hollbeck JX4", "127.0.0.1", 80).c_str(), nullptr));
  EXPECT_NE(std::string::npos,
            allLogs().find("ERROR: Invalid proxy passed to RavennaDeviceFactory_Create\n"));

  EXPECT_EQ(-1, plugin().create(3, nullptr, &handle));
  EXPECT_EQ(reinterpret_cast<void*>(0x1), handle);
}

TEST(keystrandInterface, NullHandlesAnswerAfterTheirLogLine) {
  const auto& p = plugin();
  char* text = nullptr;
  // Each null-handle call returns its success value (0, or token 0) and only logs an error. get
  // also leaves the text null.
  EXPECT_EQ(0, p.destroy(nullptr));
  EXPECT_EQ(0, p.action(nullptr, "[]"));
  EXPECT_EQ(0, p.get(nullptr, "$", &text, nullptr));
  EXPECT_EQ(nullptr, text);
  EXPECT_EQ(0u, p.registerCallback(nullptr, &ignoreChanges, nullptr));
  const std::string log = allLogs();
  for (const char* line : {"ERROR: Invalid proxy passed to RavennaDeviceFactory_Delete\n",
                           "ERROR: Invalid proxy passed to RavennaDeviceProxy_Action\n",
                           "ERROR: Invalid proxy passed to RavennaDeviceProxy_Get\n",
                           "ERROR: Invalid proxy passed to RavennaDeviceProxy_RegisterCallback\n"})
    EXPECT_NE(std::string::npos, log.find(line)) << line;
}

TEST(keystrandInterface, GetReturnsTheWholeDocumentForAnyPath) {
  UnreachableProxy proxy(11);
  const auto& p = plugin();
  std::string first;
  for (const char* path : {"", "$", "$.Devices[0].Streamers"}) {
    char* text = nullptr;
    int length = -1;
    // length must equal the strlen of the text. The empty path, the root and a nested path all
    // give the same document.
    ASSERT_EQ(0, p.get(proxy.handle, path, &text, &length)) << path;
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(std::strlen(text), static_cast<std::size_t>(length));
    if (first.empty()) first = text;
    EXPECT_EQ(first, text);
    p.release(text);
  }
  char* text = nullptr;
  // The length out-pointer may be null.
  ASSERT_EQ(0, p.get(proxy.handle, "", &text, nullptr));
  EXPECT_EQ(first, text);
  p.release(text);
  EXPECT_NE(std::string::npos,
            readLog("keystrand").find("Engine requests data '' for device proxy with ID: 11...\n"));

  // A null path or a null text pointer returns -1.
  EXPECT_EQ(-1, p.get(proxy.handle, nullptr, &text, nullptr));
  EXPECT_EQ(-1, p.get(proxy.handle, "$", nullptr, nullptr));
}

TEST(keystrandInterface, ActionReadsTheList) {
  UnreachableProxy proxy(12);
  // Unparsable action text returns -1 after a log line, and an empty list returns 0 even though
  // the device is unreachable.
  EXPECT_EQ(-1, plugin().action(proxy.handle, "not json"));
  EXPECT_NE(std::string::npos,
            readLog("keystrand").find("Error: failed to parse actionList JSON: "));
  EXPECT_EQ(0, plugin().action(proxy.handle, "[]"));
  EXPECT_NE(
      std::string::npos,
      readLog("keystrand").find("Engine requests action '[]' for device proxy with ID: 12...\n"));
  EXPECT_EQ(-1, plugin().action(proxy.handle, nullptr));
}

TEST(keystrandInterface, TokensCountFromInitialize) {
  UnreachableProxy proxy(21);
  const auto& p = plugin();
  int context = 0;
  // initialize starts the tokens at 0.
  ASSERT_EQ(0, p.initialize());
  EXPECT_EQ(0u, p.registerCallback(proxy.handle, &ignoreChanges, &context));
  EXPECT_EQ(1u, p.registerCallback(proxy.handle, &ignoreChanges, &context));
  // A refused registration uses no token.
  EXPECT_EQ(0u, p.registerCallback(proxy.handle, nullptr, &context));
  EXPECT_EQ(2u, p.registerCallback(proxy.handle, &ignoreChanges, &context));
  EXPECT_NE(
      std::string::npos,
      readLog("keystrand").find("Engine registers callback token: 1 for device with ID: 21...\n"));

  EXPECT_EQ(0, p.unregisterCallback(1));
  EXPECT_NE(std::string::npos,
            readLog("keystrand")
                .find("Engine unregisters callback token: 1 for device with ID: 21...\n"));
  // A token that is no longer registered returns -1 and logs an error.
  EXPECT_EQ(-1, p.unregisterCallback(1));
  EXPECT_NE(std::string::npos,
            readLog("keystrand").find("ERROR: Engine unregisters unknown callback token: 1\n"));

  // A second Initialize restarts the count but never hands out a token that
  // is still registered (0 and 2 are).
  ASSERT_EQ(0, p.initialize());
  // After the restart 0 is still registered, so 1 is handed out. 2 is also registered and skipped,
  // so the next token is 3.
  EXPECT_EQ(1u, p.registerCallback(proxy.handle, &ignoreChanges, &context));
  EXPECT_EQ(3u, p.registerCallback(proxy.handle, &ignoreChanges, &context));
  for (unsigned long long token : {0ull, 1ull, 2ull, 3ull})
    EXPECT_EQ(0, p.unregisterCallback(token)) << token;
}

TEST(keystrandInterface, UnregisterAfterDeleteNamesTheGoneProxy) {
  const auto& p = plugin();
  unsigned long long token = 0;
  {
    // 4000000000 is larger than INT_MAX. The log line below shows it in full, so the ID is carried
    // unsigned.
    UnreachableProxy proxy(4000000000u);
    token = p.registerCallback(proxy.handle, &ignoreChanges, nullptr);
  }
  // The proxy is already destroyed, yet unregistering its token succeeds and the log still names
  // the proxy's ID.
  EXPECT_EQ(0, p.unregisterCallback(token));
  EXPECT_NE(std::string::npos,
            readLog("keystrand")
                .find("Engine unregisters callback token: " + std::to_string(token) +
                      " for device with ID: 4000000000...\n"));
}

TEST(keystrandInterface, LogLinesCarryTimeAndTab) {
  plugin().initialize();
  const std::string log = readLog("Keystrand_uninit.log") + readLog("keystrand");
  const auto at = log.find(":\tPlugin Factory initialized\n");
  ASSERT_NE(std::string::npos, at);
  // If no newline precedes the match, rfind returns npos, and npos + 1 wraps to 0, the start of
  // the text.
  const auto lineStart = log.rfind('\n', at) + 1;
  // "%Y-%m-%d." then the time.
  const std::string stamp = log.substr(lineStart, at - lineStart);
  // At least eleven characters are needed so that indices 4, 7 and 10 exist.
  ASSERT_GE(stamp.size(), 11u);
  EXPECT_EQ('-', stamp[4]);
  EXPECT_EQ('-', stamp[7]);
  EXPECT_EQ('.', stamp[10]);
}

}  // namespace

namespace {

TEST(keystrandInterface, AcceptedDeviceSwitchesTheLogFile) {
  const std::string text =
      initJson("Hollbeck JX4", "127.0.0.1", orv::testing::closedLoopbackPort());
  // The separator is a line of eighty asterisks, framed by newlines.
  const std::string stars = "\n" + std::string(80, '*') + "\n";
  ASSERT_EQ(0, plugin().accept(text.c_str()));
  char* info = nullptr;
  plugin().info(&info);
  plugin().release(info);
  std::string log = readLog("keystrand");
  const auto accepted = log.rfind("Accepted device JSON\n");
  ASSERT_NE(std::string::npos, accepted);
  // The separator must come before the acceptance line, and later lines such as info's go after
  // it.
  EXPECT_NE(std::string::npos, log.rfind(stars, accepted));
  EXPECT_NE(std::string::npos, log.find("Engine requests plugin factory info:\n", accepted));

  // Create runs the acceptance again: one more separator between its two lines.
  void* handle = nullptr;
  ASSERT_EQ(0, plugin().create(31, text.c_str(), &handle));
  log = readLog("keystrand");
  const auto creating = log.rfind("Creating device proxy with ID: 31...\n");
  const auto building = log.rfind("Creating new proxy for device at 127.0.0.1:");
  ASSERT_NE(std::string::npos, creating);
  ASSERT_NE(std::string::npos, building);
  // Searching from the "Creating device proxy" line, the first separator must come before the
  // proxy-building line.
  const auto separator = log.find(stars, creating);
  EXPECT_LT(separator, building);
  plugin().destroy(handle);
}

}  // namespace
