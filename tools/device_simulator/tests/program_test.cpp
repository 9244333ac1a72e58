// The command-line program: prints its port, serves, stops on SIGTERM.
#include "orv/testing/child_process.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The program with the arguments, its standard output read here.
std::unique_ptr<orv::testing::ChildProcess> start(std::vector<std::string> args) {
  args.insert(args.begin(), DEVSIM_PROGRAM);
  return std::make_unique<orv::testing::ChildProcess>(args, /*captureOutput=*/true);
}

std::string get(unsigned short port, const std::string& page) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer("GET " + page + " HTTP/1.1\r\nConnection: close\r\n\r\n"));
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

}  // namespace

TEST(Program, PrintsItsPortAndServesTheScenario) {
  const auto program = start(
      {DEVSIM_SCENARIOS "/zandrel16.scn", "0", "--fault", "404", "--fault-page", "/sessions.htm"});
  ASSERT_TRUE(program->running());
  const auto line = program->readLine();
  ASSERT_TRUE(line);
  const int port = std::stoi(*line);
  ASSERT_GT(port, 0);
  EXPECT_NE(get(static_cast<unsigned short>(port), "/config.htm")
                .find("\r\nCONFIG_PARAM_DEVICE_DEVICE_NAME: ZANDREL.16%20Stage%20Left\r\n"),
            std::string::npos);
  EXPECT_EQ(get(static_cast<unsigned short>(port), "/sessions.htm").rfind("HTTP/1.0 404", 0), 0u);
  const int status = program->stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Program, RefusesBadArguments) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{},
        {DEVSIM_SCENARIOS "/zandrel16.scn", "70000"},
        {DEVSIM_SCENARIOS "/zandrel16.scn", "--fault", "sometimes"},
        {"/nonexistent.scn"}}) {
    const int status = start(args)->wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
  }
}
