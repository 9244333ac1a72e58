// A stream-discovery plug-in that only answers its version entry and notes
// each load (the name of the thread that loaded it, one line) in the file
// ORV_PROBE_LOADS names: the engine's tests count and place the loads.
#include <pthread.h>
#include <cstdio>
#include <cstdlib>

namespace {

int version(int* major, int* minor) {
  *major = 7;
  *minor = ORV_PROBE_MINOR;
  return 0;
}

__attribute__((constructor)) void noteLoad() {
  const char* path = std::getenv("ORV_PROBE_LOADS");
  if (!path) return;
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  if (FILE* out = std::fopen(path, "a")) {
    std::fprintf(out, "%s\n", name);
    std::fclose(out);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* QXEN_Disco_Get_By_Id(int id) {
  return id == 9 ? reinterpret_cast<void*>(&version) : nullptr;
}
