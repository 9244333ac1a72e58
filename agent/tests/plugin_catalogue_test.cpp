#include "PluginCatalogue.h"

#include "rvlog/captured_system_log.h"

#include <gtest/gtest.h>

namespace {

using orv::CataloguePlugin;

std::string plugin(const std::string& name, const std::string& extra = "") {
  return R"({"Name":")" + name +
         R"(","URL":"host/p/","Description":"d","Contact":"c","Certification":"beta","Major":1,"Minor":2)" +
         extra + "}";
}

std::vector<CataloguePlugin> parse(const std::string& text) {
  std::vector<CataloguePlugin> out;
  EXPECT_TRUE(orv::parseCatalogue(text, out)) << text;
  return out;
}

TEST(PluginCatalogue, StabilityFromCertification) {
  const std::pair<const char*, int> cases[] = {{"experimental", 0}, {"beta", 1}, {"release", 2},
                                               {"Release", -1},     {"", -1},    {"gold", -1}};
  for (const auto& [text, stability] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(orv::stabilityOf(text), stability);
  }
  EXPECT_STREQ(orv::stabilityName(-1), "unknown");
  EXPECT_STREQ(orv::stabilityName(2), "release");
}

TEST(PluginCatalogue, PlainNamesAndAddresses) {
  const std::pair<const char*, bool> names[] = {
      {"libx.dylib", true}, {"Vendor Name", true}, {"", false},        {".", false},
      {"..", false},        {"a/b", false},        {"../x", false},    {"a..b", false},
      {"a\nb", false},      {"a\tb", false},       {"tab\x7f", false}, {"caf\xc3\xa9", true}};
  for (const auto& [name, plain] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(orv::isPlainName(name), plain);
  }
  std::string host, path;
  ASSERT_TRUE(orv::splitAddress("H/plugins/libx.dylib", host, path));
  EXPECT_EQ(host, "H");
  EXPECT_EQ(path, "/plugins/libx.dylib");
  ASSERT_TRUE(orv::splitAddress("H:8080/", host, path));
  EXPECT_EQ(host, "H:8080");
  EXPECT_EQ(path, "/");
  EXPECT_FALSE(orv::splitAddress("no-slash", host, path));
}

TEST(PluginCatalogue, RecordsAndPictures) {
  const std::string text = R"({"Plugins":[)" + plugin("a", R"(,"MacOS":"liba.dylib")") + "," +
                           plugin("b") + "," + plugin("a", R"(,"Description":"again")") +
                           R"(],"Images":[
        {"Proxy":"a","Vendor":"V1","Product":"P1","PNG_URL":"h/1.png","ICNS_URL":"h/1.icns"},
        {"Proxy":"nobody","Vendor":"V","Product":"P","PNG_URL":"h/x.png","ICNS_URL":"h/x.icns"},
        {"Proxy":"a","Vendor":"V2","Product":"P2","PNG_URL":"h/2.png","ICNS_URL":"h/2.icns"}]})";
  const auto plugins = parse(text);
  ASSERT_EQ(plugins.size(), 3u);
  EXPECT_EQ(plugins[0].name, "a");
  EXPECT_TRUE(plugins[0].hasMacOSFile);
  EXPECT_EQ(plugins[0].macOSFile, "liba.dylib");
  EXPECT_EQ(plugins[0].url, "host/p/");
  EXPECT_EQ(plugins[0].stability, 1);
  EXPECT_EQ(plugins[0].major, 1);
  EXPECT_EQ(plugins[0].minor, 2);
  EXPECT_FALSE(plugins[1].hasMacOSFile);
  EXPECT_TRUE(plugins[1].images.empty());  // the picture for "nobody" is ignored
  // Both elements named "a" get both pictures, in catalogue order.
  for (const auto& p : {plugins[0], plugins[2]}) {
    ASSERT_EQ(p.images.size(), 2u);
    EXPECT_EQ(p.images[0].vendor, "V1");
    EXPECT_EQ(p.images[1].product, "P2");
    EXPECT_EQ(p.images[1].icnsUrl, "h/2.icns");
  }
}

TEST(PluginCatalogue, BadElementsAreSkippedWithALogLine) {
  struct Case {
    std::string text;
    std::size_t plugins;
    std::size_t images;  // of the first plug-in
    const char* logged;  // null: nothing expected
  };
  const std::string pic = R"("Vendor":"V","Product":"P","PNG_URL":"h/p","ICNS_URL":"h/i")";
  const Case cases[] = {
      {R"({"Plugins":[{"URL":"h/","Description":"d","Contact":"c","Certification":"beta"}]})", 0, 0,
       "lacks a text"},
      {R"({"Plugins":[{"Name":3,"URL":"h/","Description":"d","Contact":"c","Certification":"x"}]})",
       0, 0, "lacks a text"},
      {R"({"Plugins":[7,)" + plugin("a") + "]}", 1, 0, "lacks a text"},
      {R"({"Plugins":[{"Name":"a","URL":"h/","Description":"d","Contact":"c","Certification":"x"}]})",
       1, 0, "Major"},
      {R"({"Plugins":[)" + plugin("a", R"(,"MacOS":7)") + "]}", 1, 0, "not a text"},
      {R"({"Plugins":[)" + plugin("a", R"(,"MacOS":"../evil.dylib")") + "]}", 1, 0,
       "not a plain file name"},
      {R"({"Plugins":[)" + plugin("a") + R"(],"Images":[{"Vendor":"V"},{"Proxy":"a",)" + pic +
           "}]}",
       1, 1, "lacks a text \"Proxy\""},
      {R"({"Plugins":[)" + plugin("a") + R"(],"Images":[{"Proxy":"a","Vendor":"V"}]})", 1, 0,
       "picture of \"a\" lacks"},
      {R"({"Plugins":[)" + plugin("a") + R"(],"Images":[{"Proxy":"b","Vendor":1}]})", 1, 0,
       nullptr},
      {R"({"Plugins":{}})", 0, 0, "not an array"},
      {R"([1,2])", 0, 0, nullptr},
      {R"({})", 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    orv::testing::CapturedSystemLog log;
    const auto plugins = parse(c.text);
    ASSERT_EQ(plugins.size(), c.plugins);
    if (!plugins.empty()) EXPECT_EQ(plugins[0].images.size(), c.images);
    if (c.logged) EXPECT_TRUE(log.contains(c.logged));
  }
}

TEST(PluginCatalogue, HostilePictureNamesAreMarked) {
  const auto plugins = parse(R"({"Plugins":[)" + plugin("a") + R"(],"Images":[
      {"Proxy":"a","Vendor":"../../x","Product":"P","PNG_URL":"h/p","ICNS_URL":"h/i"},
      {"Proxy":"a","Vendor":"V","Product":"P","PNG_URL":"h/p","ICNS_URL":"h/i"}]})");
  ASSERT_EQ(plugins.at(0).images.size(), 2u);
  EXPECT_FALSE(plugins[0].images[0].available);
  EXPECT_TRUE(plugins[0].images[1].available);
}

// An address goes into a request line and a Host header: bytes that cannot
// stand there, or a port outside 1 to 65535, make it unavailable.
TEST(PluginCatalogue, AddressesThatCannotBeRequestedAreRefused) {
  struct Case {
    const char* address;
    bool usable;
  };
  const Case cases[] = {
      {"host/p/", true},
      {"updates.example.com:8080/plugins/", true},
      {"127.0.0.1:65535/", true},
      {"h_1-2.example/a%20b/~x?y=1", true},
      {"host/p\r\nX-Injected: 1\r\n\r\n/", false},
      {"host/p\n/", false},
      {"host/p q/", false},
      {"ho st/p/", false},
      {"host\r\nX: 1/p/", false},
      {"host/caf\xc3\xa9/", true},
      {"host/\xff\x80/", true},
      {"caf\xc3\xa9.example/p/", false},
      {"host/p\x01/", false},
      {"host/p\x1f/", false},
      {"host/p\x7f/", false},
      {"host:84579/p/", false},
      {"host:0/p/", false},
      {"host:65536/p/", false},
      {"host:80a/p/", false},
      {"host:/p/", false},
      {":80/p/", false},
      {"/p/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(orv::isRequestAddress(c.address), c.usable);
  }
  // In each of the three fields: the plug-in cannot be downloaded, the
  // picture is not offered, and a line says why.
  const std::string bad = R"(h/x\r\nHost: evil\r\n\r\nGET /other HTTP/1.0\r\n\r\n/)";
  for (const char* field : {"URL", "PNG_URL", "ICNS_URL"}) {
    SCOPED_TRACE(field);
    const std::string f = field;
    const std::string url = f == "URL" ? bad : "h/p/";
    const std::string png = f == "PNG_URL" ? bad : "h/1.png";
    const std::string icns = f == "ICNS_URL" ? bad : "h/1.icns";
    orv::testing::CapturedSystemLog log;
    const auto plugins =
        parse(R"({"Plugins":[{"Name":"a","URL":")" + url +
              R"(","Description":"d","Contact":"c","Certification":"beta","MacOS":"liba.dylib"}],
        "Images":[{"Proxy":"a","Vendor":"V","Product":"P","PNG_URL":")" +
              png + R"(","ICNS_URL":")" + icns + R"("}]})");
    ASSERT_EQ(plugins.size(), 1u);
    ASSERT_EQ(plugins[0].images.size(), 1u);
    EXPECT_EQ(plugins[0].hasMacOSFile, f != "URL");
    EXPECT_EQ(plugins[0].images[0].available, f == "URL");
    EXPECT_TRUE(log.contains("cannot be requested"));
  }
}

TEST(PluginCatalogue, TextThatIsNotJson) {
  for (const char* text : {"", "{", "{\"Plugins\": [ {\"Name\": this is not JSON", "nul\0l"}) {
    SCOPED_TRACE(text);
    std::vector<CataloguePlugin> out;
    EXPECT_FALSE(orv::parseCatalogue(text, out));
  }
}

}  // namespace
