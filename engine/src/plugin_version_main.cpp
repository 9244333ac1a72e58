// qxen_plugin_version FILE: reads one plug-in file's version, in processes of
// its own. Loading runs the file's initialisers and maps it whole: a file
// that is not whole yet (a copy in progress), that is not a library, or a
// plug-in that crashes, hangs or starts processes of its own on its way
// there ends or holds these processes, never the engine that started them.
//
// This process only watches: a child of it loads the file and asks the
// export. It is the subreaper of everything the plug-in starts, whatever
// session or group that starts, and ends and reaps all of it before it
// answers, once its time is up, or as soon as the engine stops listening (it
// ended, however).
//
// The answer is one line on descriptor 3: "MAJOR MINOR", "error: ..." when
// the file gives no version, "failed: ..." when the reader could not try;
// only this process says "failed: ", never the loader.
#include "child_processes.h"
#include "version_answer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

using qxen::reader::kAnswerFd;
using Clock = std::chrono::steady_clock;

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
// How often the watcher looks whether its loader has ended.
constexpr std::chrono::milliseconds kLook{20};

template <typename T, typename F>
T entry(F function) {
  return reinterpret_cast<T>(function);
}

void writeAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// The loader's end: plug-in destructors and leak checks have nothing to add
// once the answer is out.
[[noreturn]] void loaderAnswer(const std::string& line, int status) {
  writeAll(kAnswerFd, line + "\n");
  ::_exit(status);
}

// In the loader, whose descriptor 3 leads to the watcher.
[[noreturn]] void load(const char* file) {
  void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    loaderAnswer(std::string(qxen::reader::kFileFault) + "cannot load: " + (why ? why : "?"), 1);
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
  if (!read) loaderAnswer(std::string(qxen::reader::kFileFault) + "no version entry", 1);
  loaderAnswer(std::to_string(major) + " " + std::to_string(minor), 0);
}

std::string failed(const char* what) {
  return std::string(qxen::reader::kOwnFault) + what + ": " + std::strerror(errno);
}

// Ends and reaps every descendant: as this process is their subreaper, the
// descendants of a child it ended become its children, until none is left.
void endDescendants() {
  for (;;) {
    for (const qxen::ChildProcess& child : qxen::childProcesses()) ::kill(child.pid, SIGKILL);
    pid_t reaped;
    while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (reaped < 0 && errno == ECHILD) return;
    ::usleep(1000);  // a child ending meanwhile
  }
}

// Ends whatever the plug-in started, then this process.
[[noreturn]] void end() {
  endDescendants();
  ::_exit(1);
}

// One read of the loader's pipe into `line` (bounded); false at its end.
bool readInto(int fd, std::string& line) {
  char buffer[qxen::reader::kMaxAnswer];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0 && line.size() < qxen::reader::kMaxAnswer)
    line.append(buffer, static_cast<std::size_t>(n));
  return n != 0;
}

// The loader's answer line, or what its end says; waits at most the reader's
// time and gives up at once when the engine stops listening.
std::string watch(const char* file) {
  int ends[2];
  if (::pipe(ends) != 0) return failed("no pipe");
  const pid_t watcher = ::getpid();
  const pid_t loader = ::fork();
  if (loader < 0) return failed("cannot start a process");
  if (loader == 0) {
    // Never without its watcher, which ends the group.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != watcher) ::_exit(1);
    std::signal(SIGPIPE, SIG_DFL);
    // The engine's descriptor stays with the watcher: nothing the plug-in
    // starts can hold the engine's answer open.
    if (::dup2(ends[1], kAnswerFd) != kAnswerFd) ::_exit(1);
    ::close(ends[0]);
    ::close(ends[1]);
    load(file);
  }
  ::close(ends[1]);
  const auto deadline = Clock::now() + qxen::reader::kReadTime;
  std::string line;
  std::optional<int> status;
  bool ended = false;  // the pipe's end of file
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return std::string(qxen::reader::kFileFault) + "no version within " +
             std::to_string(qxen::reader::kReadTime.count()) + " s";
    // Events 0 on the engine's end: POLLERR once nobody reads it.
    pollfd fds[] = {{ended ? -1 : ends[0], POLLIN, 0}, {kAnswerFd, 0, 0}};
    ::poll(fds, 2, static_cast<int>(std::min(left, kLook).count()));
    if (fds[1].revents & (POLLERR | POLLHUP)) end();
    if (fds[0].revents) ended = !readInto(ends[0], line);
    // A child of the plug-in may hold the pipe open after the loader ended:
    // its exit says enough, with what it wrote before.
    int s = 0;
    if (line.find('\n') == std::string::npos && ::waitpid(loader, &s, WNOHANG) == loader) {
      status = s;
      ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
      if (!ended) readInto(ends[0], line);
      break;
    }
  }
  const std::size_t lineEnd = line.find('\n');
  // Whether the engine could try is not the plug-in's to say.
  if (lineEnd != std::string::npos && line.rfind(qxen::reader::kOwnFault, 0) == 0)
    return std::string(qxen::reader::kFileFault) + "it answered \"" + line.substr(0, lineEnd) +
           "\"";
  if (lineEnd != std::string::npos) return line.substr(0, lineEnd);
  if (status && WIFSIGNALED(*status))
    return std::string(qxen::reader::kFileFault) + "reading it ended with signal " +
           std::to_string(WTERMSIG(*status));
  return std::string(qxen::reader::kFileFault) + "reading it gave no version";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || ::fcntl(kAnswerFd, F_GETFD) == -1) {
    std::fprintf(stderr, "usage: %s PLUGIN-FILE (answer on descriptor %d)\n", argv[0], kAnswerFd);
    return 2;
  }
  // The engine's other descriptors (its server's sockets among them) are
  // not ours to hold: a connection the engine closes must close.
  if (::close_range(kAnswerFd + 1, ~0U, 0) != 0) {
    for (long fd = kAnswerFd + 1, end = ::sysconf(_SC_OPEN_MAX); fd < end && fd < 65536; ++fd)
      ::close(static_cast<int>(fd));
  }
  // A file mapped beyond its end or a plug-in's fault ends the loader by its
  // signal, which the answer names; no handler of a runtime's own turns it
  // into an exit status. A closed answer pipe is seen, not a signal.
  for (const int fault : {SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGABRT}) std::signal(fault, SIG_DFL);
  std::signal(SIGPIPE, SIG_IGN);
  // Started by hand: a group of its own all the same, so the engine's end
  // of the group (should this process not keep its time) ends nothing else.
  if (::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0) {
    writeAll(kAnswerFd, failed("no process group of its own") + "\n");
    return 1;
  }
  // What the plug-in starts and leaves, in a session of its own or not,
  // comes to this process to be ended.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    writeAll(kAnswerFd, failed("cannot be the plug-in's subreaper") + "\n");
    return 1;
  }
  const std::string answer = watch(argv[1]);
  endDescendants();
  writeAll(kAnswerFd, answer + "\n");
  ::_exit(0);
}
