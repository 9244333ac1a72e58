// A stream-discovery plug-in that only answers its version entry and notes
// each load (the process id and how many descriptors beyond 0 to 3 it has
// open, one line) in the file ORV_PROBE_LOADS names: the engine's tests
// count and place the loads. Variants: ORV_PROBE_HANG
// hangs in its version entry, ORV_PROBE_CRASH crashes while it loads,
// ORV_PROBE_FORK starts a process of its own while it loads, which holds
// every descriptor it got and sleeps (its pid noted as "child PID").
// ORV_PROBE_ESCAPE leaves the reader's process group the way the environment
// variable of that name says (each process that stays noted as "child PID"):
// "child-session" (a child that starts a session of its own),
// "double-fork" (a child that starts a session and a grandchild, then ends)
// or "loader-session" (the loading process clears its parent-death signal
// and starts a session itself). ORV_PROBE_SAY_FAILED says on descriptor 3
// what only the reader may say ("failed: ...") and ends;
// ORV_PROBE_KILL_READER ends the process that watches the loading one.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int version(int* major, int* minor) {
#ifdef ORV_PROBE_HANG
  ::sleep(600);
#endif
  *major = 7;
  *minor = ORV_PROBE_MINOR;
  return 0;
}

[[maybe_unused]] void note(const char* format, int pid) {
  if (const char* path = std::getenv("ORV_PROBE_LOADS")) {
    if (FILE* out = std::fopen(path, "a")) {
      std::fprintf(out, format, pid);
      std::fclose(out);
    }
  }
}

[[maybe_unused]] void escape(const char* how) {
  if (std::strcmp(how, "loader-session") == 0) {
    ::prctl(PR_SET_PDEATHSIG, 0);
    ::setsid();
    return;
  }
  if (::fork() != 0) return;
  ::setsid();
  if (std::strcmp(how, "double-fork") == 0 && ::fork() != 0) ::_exit(0);
  note("child %d\n", static_cast<int>(::getpid()));
  ::sleep(600);
  ::_exit(0);
}

__attribute__((constructor)) void noteLoad() {
  if (const char* path = std::getenv("ORV_PROBE_LOADS")) {
    int descriptors = 0;  // open beyond 0 to 3 (the standard three and the engine's answer)
    for (int fd = 4; fd < 1024; ++fd) descriptors += ::fcntl(fd, F_GETFD) != -1;
    if (FILE* out = std::fopen(path, "a")) {
      std::fprintf(out, "%d %d\n", static_cast<int>(::getpid()), descriptors);
      std::fclose(out);
    }
  }
#ifdef ORV_PROBE_FORK
  const pid_t child = ::fork();
  if (child == 0) {
    ::sleep(600);
    ::_exit(0);
  }
  if (const char* path = std::getenv("ORV_PROBE_LOADS")) {
    if (FILE* out = std::fopen(path, "a")) {
      std::fprintf(out, "child %d\n", static_cast<int>(child));
      std::fclose(out);
    }
  }
#endif
#ifdef ORV_PROBE_CRASH
  std::abort();
#endif
#ifdef ORV_PROBE_ESCAPE
  if (const char* how = std::getenv("ORV_PROBE_ESCAPE")) escape(how);
#endif
#ifdef ORV_PROBE_SAY_FAILED
  const char line[] = "failed: no process\n";
  if (::write(3, line, sizeof line - 1) < 0) ::_exit(1);
  ::_exit(0);
#endif
#ifdef ORV_PROBE_KILL_READER
  ::kill(::getppid(), SIGKILL);
  ::pause();  // until its parent-death signal
#endif
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* QXEN_Disco_Get_By_Id(int id) {
  return id == 9 ? reinterpret_cast<void*>(&version) : nullptr;
}
