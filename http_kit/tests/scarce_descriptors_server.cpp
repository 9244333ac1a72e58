// scarce_descriptors_server LIMIT: an echo server on a free port of
// 127.0.0.1 in a process that may hold at most LIMIT descriptors. Prints
// "listening on PORT" and runs until SIGTERM; its standard error goes to its
// standard output, so the test reads the server's lines beside that one.
#include "http_kit/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace orv::http_kit;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ::dup2(STDOUT_FILENO, STDERR_FILENO);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::strtoul(argv[1], nullptr, 10);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server thread inherits it

  // Held connections stay while the test needs them.
  Limits limits;
  limits.headTime = std::chrono::seconds(60);
  limits.connectionTime = std::chrono::seconds(60);
  Server server(
      limits, {{}, [](const Received& r) {
                 return Answer::reply(response(200, "text/plain", std::string(r.message.target())));
               }});
  server.start({boost::asio::ip::make_address("127.0.0.1"), 0});
  std::printf("listening on %u\n", server.endpoint().port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
