// update_server --folder DIR [--listen ADDRESS] [--port N] [--fault PATH=KIND]...
// Prints "listening on ADDRESS:PORT" once it serves, then runs until killed.
#include "UpdateServer.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: update_server --folder DIR [--listen ADDRESS] [--port N] "
               "[--fault PATH=KIND]...\n"
               "  KIND: not_found, empty_body, stall, close_mid_body, endless_body, "
               "invalid_json, trickle\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  update_server::Site site;
  std::string address = "127.0.0.1";
  long port = 80;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (option == "--folder") {
      site.folder = value;
    } else if (option == "--listen") {
      address = value;
    } else if (option == "--port") {
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      if (*end || port < 0 || port > 65535) return usage();
    } else if (option == "--fault") {
      const std::size_t equals = value.find('=');
      const auto fault = equals == std::string::npos
                             ? std::nullopt
                             : update_server::faultNamed(value.substr(equals + 1));
      if (!fault) return usage();
      site.faults[value.substr(0, equals)] = *fault;
    } else {
      return usage();
    }
  }
  if (site.folder.empty()) return usage();
  // A folder that is not there would be served all the same, answering 404 to
  // every request without a word.
  struct stat folder {};
  const int unusable = ::stat(site.folder.c_str(), &folder) != 0 ? errno
                       : S_ISDIR(folder.st_mode)                 ? 0
                                                                 : ENOTDIR;
  if (unusable != 0) {
    std::fprintf(stderr, "update_server: cannot serve the folder %s: %s\n", site.folder.c_str(),
                 std::strerror(unusable));
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server thread inherits it

  update_server::Server server(site);
  std::string error;
  if (!server.start(address, static_cast<unsigned short>(port), error)) {
    std::fprintf(stderr, "update_server: cannot listen on %s:%ld: %s\n", address.c_str(), port,
                 error.c_str());
    return 1;
  }
  std::printf("listening on %s:%u\n", address.c_str(), server.port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
