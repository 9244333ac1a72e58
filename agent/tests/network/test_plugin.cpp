// A plug-in file for the download tests: the device plug-in's export, with
// the version entry (2.1) and the release entry the engine uses.
#include <cstdlib>
#include <cstring>

namespace {

using Function = void (*)(void);

int version(int* major, int* minor, char** name) {
  if (major) *major = 2;
  if (minor) *minor = 1;
  if (name) {
    *name = static_cast<char*>(std::malloc(9));
    if (*name) std::memcpy(*name, "testplug", 9);
  }
  return 0;
}

int release(char* text) {
  std::free(text);
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) Function QXEN_Get_By_Id(unsigned int id) {
  if (id == 8) return reinterpret_cast<Function>(&release);
  if (id == 12) return reinterpret_cast<Function>(&version);
  return nullptr;
}
