// qxen_plugin_version FILE: loads one plug-in file and asks its export for
// the version, in a process of its own. Loading runs the file's initialisers
// and maps it whole: a file that is not whole yet (a copy in progress), that
// is not a library, or a plug-in that crashes or hangs on its way there ends
// or holds this process, never the engine that started it.
//
// The answer is one line on descriptor 3: "MAJOR MINOR", or "error: ..."
// with the reason. Exit status 0 only with a version.
#include <dlfcn.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

// The two plug-in exports and the entries that give the version.
using Function = void (*)(void);
using DeviceGetById = Function (*)(unsigned int);
using DiscoveryGetById = void* (*)(int);
using DeviceVersion = int (*)(int*, int*, char**);
using DeviceRelease = int (*)(char*);
using DiscoveryVersion = int (*)(int*, int*);
constexpr unsigned kDeviceVersionEntry = 12;
constexpr unsigned kDeviceReleaseEntry = 8;
constexpr int kDiscoveryVersionEntry = 9;
constexpr int kAnswerFd = 3;

template <typename T, typename F>
T entry(F function) {
  return reinterpret_cast<T>(function);
}

// Plug-in destructors and leak checks have nothing to add once the answer is
// out: leave without them.
[[noreturn]] void answer(const std::string& line, int status) {
  const std::string text = line + "\n";
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(kAnswerFd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PLUGIN-FILE (answer on descriptor 3)\n", argv[0]);
    return 2;
  }
  // The engine's other descriptors (its server's sockets among them) are
  // not ours to hold: a connection the engine closes must close.
  if (::close_range(kAnswerFd + 1, ~0U, 0) != 0) {
    for (long fd = kAnswerFd + 1, end = ::sysconf(_SC_OPEN_MAX); fd < end && fd < 65536; ++fd)
      ::close(static_cast<int>(fd));
  }
  // A file mapped beyond its end or a plug-in's fault ends this process by
  // its signal, which the engine reports; no handler of a runtime's own
  // turns it into an exit status.
  for (const int fault : {SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGABRT}) std::signal(fault, SIG_DFL);

  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    answer(std::string("error: cannot load: ") + (why ? why : "?"), 1);
  }
  int major = 0, minor = 0;
  bool read = false;
  if (auto device = entry<DeviceGetById>(::dlsym(library, "QXEN_Get_By_Id"))) {
    auto version = entry<DeviceVersion>(device(kDeviceVersionEntry));
    auto release = entry<DeviceRelease>(device(kDeviceReleaseEntry));
    char* name = nullptr;
    read = version && version(&major, &minor, &name) == 0;
    if (name && release) release(name);
  } else if (auto discovery = entry<DiscoveryGetById>(::dlsym(library, "QXEN_Disco_Get_By_Id"))) {
    auto version = entry<DiscoveryVersion>(discovery(kDiscoveryVersionEntry));
    read = version && version(&major, &minor) == 0;
  }
  if (!read) answer("error: no version entry", 1);
  answer(std::to_string(major) + " " + std::to_string(minor), 0);
}
