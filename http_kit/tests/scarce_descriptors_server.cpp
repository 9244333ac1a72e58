// scarce_descriptors_server LIMIT: an echo server on a free port of
// 127.0.0.1 in a process that may hold at most LIMIT descriptors. Prints
// "listening on PORT" and runs until SIGTERM; its standard error goes to its
// standard output, so the test reads the server's lines beside that one.
// "/wait" is answered later: each SIGUSR1 answers every one waiting then,
// so the test can hold connections busy.
#include "http_kit/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server thread inherits it

  std::mutex mutex;
  std::vector<std::function<void()>> waiting;  // answers to send
  const auto echo = [](const Received& r) {
    return Answer::reply(response(200, "text/plain", std::string(r.message.target())));
  };
  // Held connections stay while the test needs them.
  Limits limits;
  limits.headTime = std::chrono::seconds(60);
  limits.connectionTime = std::chrono::seconds(60);
  Server server(limits, {{}, [&](const Received& r) {
                           if (r.message.target() != "/wait") return echo(r);
                           return Answer::later([&, answer = echo(r)](Respond respond) {
                             std::lock_guard<std::mutex> lock(mutex);
                             waiting.push_back([respond, answer] { respond(answer); });
                           });
                         }});
  server.start({boost::asio::ip::make_address("127.0.0.1"), 0});
  std::printf("listening on %u\n", server.endpoint().port());
  std::fflush(stdout);
  for (int received = 0; sigwait(&signals, &received) == 0 && received == SIGUSR1;) {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard<std::mutex> lock(mutex);
      now.swap(waiting);
    }
    for (const auto& send : now) send();
  }
  server.stop();
  return 0;
}
