// A stream-discovery plug-in that only answers its version entry and notes
// each load (the process id and how many descriptors beyond 0 to 3 it has
// open, one line) in the file ORV_PROBE_LOADS names: the engine's tests
// count and place the loads. Variants: ORV_PROBE_HANG
// hangs in its version entry, ORV_PROBE_CRASH crashes while it loads,
// ORV_PROBE_FORK starts a process of its own while it loads, which holds
// every descriptor it got and sleeps (its pid noted as "child PID").
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

namespace {

int version(int* major, int* minor) {
#ifdef ORV_PROBE_HANG
  ::sleep(600);
#endif
  *major = 7;
  *minor = ORV_PROBE_MINOR;
  return 0;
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
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* QXEN_Disco_Get_By_Id(int id) {
  return id == 9 ? reinterpret_cast<void*>(&version) : nullptr;
}
