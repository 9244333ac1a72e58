/*
 * Scans /proc for process entries whose stat line names this process as parent, and returns each
 * one's pid and whether it is a zombie; when /proc cannot be opened the list is empty. Entries
 * whose name is not a positive number (such as "self") and processes that vanish before their stat
 * file is read are skipped.
 */
#include "child_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qxen {

std::vector<ChildProcess> childProcesses() {
  std::vector<ChildProcess> found;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char stat[512];
    // At most 511 bytes are read, leaving room for the terminator written below.
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "PID (NAME) STATE PPID ...": the name may hold anything, ")" too.
    const char* afterName = std::strrchr(stat, ')');
    char state = 0;
    int parent = 0;
    if (afterName && std::sscanf(afterName + 1, " %c %d", &state, &parent) == 2 && parent == self)
      found.push_back({pid, state == 'Z'});
  }
  ::closedir(proc);
  return found;
}

}  // namespace qxen
