#include "orv/testing/processes.h"

#include "orv/testing/files.h"

#include <dirent.h>

#include <cstdlib>
#include <memory>
#include <sstream>

namespace orv::testing {

namespace {

std::string procFile(pid_t pid, const char* name) {
  return readFile("/proc/" + std::to_string(pid) + "/" + name);
}

// The fields of /proc/<pid>/stat after the name, which may hold anything,
// spaces and parentheses too; "" when it is gone.
std::string statAfterName(pid_t pid) {
  const std::string stat = procFile(pid, "stat");
  const std::size_t end = stat.rfind(") ");
  return end == std::string::npos ? std::string() : stat.substr(end + 2);
}

}  // namespace

std::string commandLine(pid_t pid) { return procFile(pid, "cmdline"); }

char processState(pid_t pid) {
  const std::string fields = statAfterName(pid);
  return fields.empty() ? 0 : fields[0];
}

bool processGone(pid_t pid) {
  const char state = processState(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

pid_t parentOf(pid_t pid) {
  std::istringstream fields(statAfterName(pid));
  char state = 0;
  pid_t parent = -1;
  if (!(fields >> state >> parent)) return -1;
  return parent;
}

namespace {

// The live processes for which `holds` is true.
std::vector<pid_t> processesWhere(bool (*holds)(pid_t, const std::string&),
                                  const std::string& text) {
  std::vector<pid_t> found;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc.get())) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    if (holds(pid, text) && !processGone(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace

std::vector<pid_t> processesWhoseCommandLineHolds(const std::string& text) {
  return processesWhere(
      [](pid_t pid, const std::string& t) { return commandLine(pid).find(t) != std::string::npos; },
      text);
}

std::vector<pid_t> processesMapping(const std::string& file) {
  // A line of maps ends with the path of what is mapped there.
  return processesWhere(
      [](pid_t pid, const std::string& path) {
        return procFile(pid, "maps").find(" " + path + "\n") != std::string::npos;
      },
      file);
}

}  // namespace orv::testing
