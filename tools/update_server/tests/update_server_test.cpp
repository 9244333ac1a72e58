#include "UpdateServer.h"

#include "orv/testing/child_process.h"
#include "orv/testing/command.h"
#include "orv/testing/files.h"
#include "orv/testing/raw_http.h"

#include <gtest/gtest.h>

namespace {

using update_server::Answer;
using update_server::Fault;

class UpdateServerSite : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::testing::writeFile(folder_.path() / "plugins.json", "{\"Plugins\":[]}");
    orv::testing::writeFile(folder_.path() / "plugins" / "libx.dylib", "binary");
    site_.folder = folder_.str();
    site_.faults["/plugins/libx.dylib"] = Fault::stall;
    site_.faults["/gone"] = Fault::endless_body;
  }
  orv::testing::TempDir folder_{"orv_update_site_"};
  update_server::Site site_;
};

TEST_F(UpdateServerSite, AnswersFromTheFolderOrActsOutTheFault) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    Fault fault;
    const char* body;  // null: not checked
    const char* type;
  };
  const Case cases[] = {
      {"GET", "/plugins.json", 200, Fault::none, "{\"Plugins\":[]}", "application/json"},
      {"GET", "/plugins.json?x=1", 200, Fault::none, "{\"Plugins\":[]}", "application/json"},
      {"GET", "/plugins/libx.dylib", 200, Fault::stall, "binary", "application/octet-stream"},
      {"GET", "/gone", 200, Fault::endless_body, "", nullptr},
      {"GET", "/missing", 404, Fault::none, nullptr, nullptr},
      {"GET", "/../etc/passwd", 404, Fault::none, nullptr, nullptr},
      {"GET", "/plugins", 404, Fault::none, nullptr, nullptr},
      {"POST", "/plugins.json", 405, Fault::none, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Answer a = update_server::answer(site_, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.fault, c.fault);
    if (c.body) EXPECT_EQ(a.body, c.body);
    if (c.type) EXPECT_EQ(a.contentType, c.type);
  }
}

// Every fault the command line accepts is named in its usage text.
TEST(UpdateServerFault, NamesOnTheCommandLine) {
  EXPECT_EQ(update_server::faultNamed("close_mid_body"), Fault::close_mid_body);
  EXPECT_EQ(update_server::faultNamed("invalid_json"), Fault::invalid_json);
  EXPECT_EQ(update_server::faultNamed("trickle"), Fault::trickle);
  EXPECT_FALSE(update_server::faultNamed("slow"));
  const std::string usage =
      orv::testing::commandOutput(std::string("'") + UPDATE_SERVER_EXE + "' --help 2>&1");
  EXPECT_NE(usage.find("usage: update_server"), std::string::npos) << usage;
  for (const char* kind : {"not_found", "empty_body", "stall", "close_mid_body", "endless_body",
                           "invalid_json", "trickle"}) {
    EXPECT_TRUE(update_server::faultNamed(kind)) << kind;
    EXPECT_NE(usage.find(kind), std::string::npos) << kind;
  }
}

// A folder that is not there (or is no folder) is refused at once: served,
// it would answer 404 to every request without a word.
TEST_F(UpdateServerSite, RefusesAFolderThatIsNotThere) {
  const std::string file = (folder_.path() / "plugins.json").string();
  const std::string missing = (folder_.path() / "missing").string();
  struct Case {
    std::string folder;
    std::string error;
  };
  const Case cases[] = {
      {missing,
       "update_server: cannot serve the folder " + missing + ": No such file or directory"},
      {file, "update_server: cannot serve the folder " + file + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // The bound only ends a server that came up anyway.
    const std::string output = orv::testing::commandOutput(
        std::string("timeout 30 '") + UPDATE_SERVER_EXE + "' --folder '" + c.folder +
        "' --port 0 2>&1; echo \"status $?\"");
    EXPECT_NE(output.find(c.error + "\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("listening on"), std::string::npos) << output;
    EXPECT_NE(output.find("status 1\n"), std::string::npos) << output;
  }
  // A folder that is there is served.
  orv::testing::ChildProcess server({UPDATE_SERVER_EXE, "--folder", folder_.str(), "--port", "0"},
                                    true);
  const auto ready = server.readLine();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->rfind("listening on 127.0.0.1:", 0), 0u) << *ready;
}

TEST_F(UpdateServerSite, ServesHttp10OnAnyPort) {
  update_server::Server server(site_);
  std::string error;
  ASSERT_TRUE(server.start("127.0.0.1", 0, error)) << error;
  ASSERT_NE(server.port(), 0);
  const std::string reply =
      orv::testing::rawExchange(server.port(), "GET /plugins.json HTTP/1.0\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Length: 14\r\n"), std::string::npos);
  EXPECT_EQ(orv::testing::bodyOf(reply), "{\"Plugins\":[]}");
  EXPECT_EQ(server.requests("/plugins.json"), 1u);
  // A trickled catalogue comes whole, in many parts.
  site_.faults["/plugins.json"] = Fault::trickle;
  update_server::Server slow(site_);
  ASSERT_TRUE(slow.start("127.0.0.1", 0, error)) << error;
  EXPECT_EQ(orv::testing::bodyOf(orv::testing::rawExchange(
                slow.port(), "GET /plugins.json HTTP/1.0\r\nHost: x\r\n\r\n")),
            "{\"Plugins\":[]}");
  EXPECT_FALSE(update_server::Server(site_).start("127.0.0.1", server.port(), error));
  EXPECT_FALSE(update_server::Server(site_).start("no address", 0, error));
}

}  // namespace
