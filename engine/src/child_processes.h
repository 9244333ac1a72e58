// This process's children as /proc lists them: the reader and the engine
// both need them, since the process group, the session and the
// parent-death signal are a plug-in's to change, parentage is not.
#pragma once

#include <sys/types.h>

#include <vector>

namespace qxen {

struct ChildProcess {
  pid_t pid;
  bool ended;  // a zombie, waiting to be reaped
};

// Empty when /proc cannot be read.
std::vector<ChildProcess> childProcesses();

}  // namespace qxen
