// The command-line program: prints its port, serves, stops on SIGTERM.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Program {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Program start(std::vector<std::string> args) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  args.insert(args.begin(), DEVSIM_PROGRAM);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  return Program{pid, fdopen(pipeFds[0], "r")};
}

int stop(Program& program) {
  kill(program.pid, SIGTERM);
  int status = 0;
  waitpid(program.pid, &status, 0);
  fclose(program.out);
  return status;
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
  Program program = start(
      {DEVSIM_SCENARIOS "/zandrel16.scn", "0", "--fault", "404", "--fault-page", "/sessions.htm"});
  ASSERT_GT(program.pid, 0);
  char line[32] = {};
  ASSERT_NE(fgets(line, sizeof line, program.out), nullptr);
  const int port = std::stoi(line);
  ASSERT_GT(port, 0);
  EXPECT_NE(get(static_cast<unsigned short>(port), "/config.htm")
                .find("\r\nCONFIG_PARAM_DEVICE_DEVICE_NAME: ZANDREL.16%20Stage%20Left\r\n"),
            std::string::npos);
  EXPECT_EQ(get(static_cast<unsigned short>(port), "/sessions.htm").rfind("HTTP/1.0 404", 0), 0u);
  const int status = stop(program);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Program, RefusesBadArguments) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{},
        {DEVSIM_SCENARIOS "/zandrel16.scn", "70000"},
        {DEVSIM_SCENARIOS "/zandrel16.scn", "--fault", "sometimes"},
        {"/nonexistent.scn"}}) {
    Program program = start(args);
    int status = 0;
    waitpid(program.pid, &status, 0);
    fclose(program.out);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
  }
}
