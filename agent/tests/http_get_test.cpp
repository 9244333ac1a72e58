#include "HttpGet.h"

#include "UpdateServer.h"

#include "orv/testing/files.h"
#include "orv/testing/recording_server.h"
#include "rvlog/captured_system_log.h"

#include <boost/asio.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

namespace asio = boost::asio;
using update_server::Fault;
using namespace std::chrono_literals;

class HttpGet : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::testing::writeFile(folder_.path() / "file", body_);
    update_server::Site site{folder_.str(),
                             {{"/404", Fault::not_found},
                              {"/empty", Fault::empty_body},
                              {"/stall", Fault::stall},
                              {"/cut", Fault::close_mid_body},
                              {"/endless", Fault::endless_body},
                              {"/json", Fault::invalid_json},
                              {"/trickle", Fault::trickle}}};
    for (const char* name : {"stall", "cut", "404", "trickle"})
      orv::testing::writeFile(folder_.path() / name, body_);
    server_ = std::make_unique<update_server::Server>(site);
    std::string error;
    ASSERT_TRUE(server_->start("127.0.0.1", 0, error)) << error;
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override { server_.reset(); }

  const std::string body_ = std::string(100000, 'b') + "end";
  orv::testing::TempDir folder_{"orv_http_get_"};
  std::unique_ptr<update_server::Server> server_;
  std::string host_;
};

TEST_F(HttpGet, OutcomeByReply) {
  orv::HttpGetLimits tight;
  tight.connect = 2000ms;
  tight.idle = 2000ms;  // ends the stall; far beyond any pause of a whole reply
  tight.maxBody = 1u << 20;
  struct Case {
    const char* path;
    bool ok;
    bool written;  // anything written to the output
  };
  const Case cases[] = {
      {"/file", true, true},      {"/404", false, false},    {"/empty", false, false},
      {"/missing", false, false}, {"/json", true, true},     {"/cut", false, true},
      {"/stall", false, false},   {"/endless", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::ostringstream out;
    EXPECT_EQ(orv::httpGet(host_, c.path, out, tight), c.ok);
    EXPECT_EQ(!out.str().empty(), c.written);
    if (std::string(c.path) == "/file") EXPECT_EQ(out.str(), body_);
  }
}

TEST_F(HttpGet, BodyCapEndsTheRequest) {
  orv::HttpGetLimits small;
  small.maxBody = 1000;
  std::ostringstream out;
  EXPECT_FALSE(orv::httpGet(host_, "/file", out, small));
  small.maxBody = body_.size();
  std::ostringstream exact;
  EXPECT_TRUE(orv::httpGet(host_, "/file", exact, small));
}

// A server that is slow but never silent for long is ended by the total
// bound, as any failed request. Each fetch here ends after 1.5 s; the bound
// of 10 s lies well below what would end it otherwise (15 s, 30 s).
TEST_F(HttpGet, TotalBoundEndsATrickle) {
  orv::HttpGetLimits limits = orv::catalogueLimits();
  limits.total = 1500ms;
  std::ostringstream out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(orv::httpGet(host_, "/trickle", out, limits));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A deadline shared with earlier requests ends this one too; one already
  // past sends nothing.
  limits.total = 30s;
  start = std::chrono::steady_clock::now();
  limits.deadline = start + 1500ms;
  std::ostringstream shared;
  EXPECT_FALSE(orv::httpGet(host_, "/trickle", shared, limits));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::ostringstream late;
  EXPECT_FALSE(orv::httpGet(host_, "/file", late, limits));
  EXPECT_TRUE(late.str().empty());
  EXPECT_EQ(server_->requests("/file"), 0u);
  // Its log line gives the path as the lines beside it do: UTF-8 as it stands.
  orv::testing::CapturedSystemLog log;
  EXPECT_FALSE(orv::httpGet(host_, "/caf\xc3\xa9", late, limits));
  EXPECT_TRUE(log.contains("GET /caf\xc3\xa9 from " + host_ + ": its shared time is up"));
  // The fetches that hold the window have a deadline (0 would be none).
  for (const auto& bounds : {orv::catalogueLimits(), orv::pictureLimits()}) {
    EXPECT_GT(bounds.total, 0ms);
    EXPECT_LE(bounds.total, 15000ms);
  }
}

// What cannot stand in a request line or a Host header is not sent, nor is a
// port outside 1 to 65535 (no wrap to another port).
TEST_F(HttpGet, RefusesHostsAndPathsThatCannotBeSent) {
  const std::string wrapped = "127.0.0.1:" + std::to_string(server_->port() + 65536);
  struct Case {
    std::string host;
    std::string path;
  };
  const Case cases[] = {
      {wrapped, "/file"},
      {"127.0.0.1:0", "/file"},
      {"127.0.0.1:+80", "/file"},
      {host_, "/file HTTP/1.0\r\nX-Injected: 1\r\n\r\nGET /file"},
      {host_, "/file\n"},
      {host_, "/fi\x01le"},
      {host_, "/fi\x7fle"},
      {host_, "/fi le"},
      {host_, "file"},
      {host_ + "\r\nX-Injected: 1", "/file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.path);
    std::ostringstream out;
    EXPECT_FALSE(orv::httpGet(c.host, c.path, out));
    EXPECT_TRUE(out.str().empty());
  }
  EXPECT_EQ(server_->requests("/file"), 0u);
  // Bytes from 0x80 up (a UTF-8 name) are sent as they stand.
  orv::testing::writeFile(folder_.path() / "caf\xc3\xa9", "utf-8");
  std::ostringstream out;
  EXPECT_TRUE(orv::httpGet(host_, "/caf\xc3\xa9", out));
  EXPECT_EQ(out.str(), "utf-8");
}

TEST(HttpGetConnect, RefusedOrUnreachableFails) {
  orv::HttpGetLimits tight;
  tight.connect = 500ms;
  std::ostringstream out;
  // A port nobody listens on.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  EXPECT_FALSE(orv::httpGet("127.0.0.1:" + std::to_string(port), "/", out, tight));
  EXPECT_FALSE(orv::httpGet("", "/", out, tight));
  EXPECT_FALSE(orv::httpGet("127.0.0.1:", "/", out, tight));
  // An address of the tests' network where no host answers: only the
  // connect bound ends the attempt.
  if (std::getenv("ORV_ADDR_LOCAL")) EXPECT_FALSE(orv::httpGet("198.18.0.77:80", "/", out, tight));
  EXPECT_TRUE(out.str().empty());
}

TEST(HttpGetRequest, ExactBytes) {
  orv::testing::RecordingServer server(orv::testing::okJsonReply("{}"));
  std::ostringstream out;
  EXPECT_TRUE(orv::httpGet(server.address(), "/plugins.json", out));
  EXPECT_EQ(out.str(), "{}");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET /plugins.json HTTP/1.0\r\nHost: " + server.address() +
                                      "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

// Body bytes that come with the header block are written before the rest.
TEST(HttpGetRequest, FirstSegmentFirst) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string host = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::thread server([&] {
    asio::ip::tcp::socket socket(io);
    acceptor.accept(socket);
    std::string request;
    asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n");
    asio::write(socket, asio::buffer(std::string("HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nfirst-")));
    std::this_thread::sleep_for(100ms);
    asio::write(socket, asio::buffer(std::string("second")));
  });
  std::ostringstream out;
  const bool ok = orv::httpGet(host, "/plugins.json", out);
  server.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(out.str(), "first-second");
}

}  // namespace
