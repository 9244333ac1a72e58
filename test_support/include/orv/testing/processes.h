// Looking at other processes through /proc. Processes come and go while a
// test looks, and a read of one that went fails halfway (ESRCH): every look
// here then gives "gone", never an error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orv::testing {

// Its arguments, each ended by a NUL; "" when it is gone.
std::string commandLine(pid_t pid);
// Its state letter ('R', 'S', 'Z', ...); 0 when it is gone.
char processState(pid_t pid);
// Not there, or only a zombie waiting to be reaped.
bool processGone(pid_t pid);
// Its parent's process id; -1 when it is gone.
pid_t parentOf(pid_t pid);
// The live processes whose command line holds `text`.
std::vector<pid_t> processesWhoseCommandLineHolds(const std::string& text);
// The processes, zombies aside, that have `file` mapped (by its path).
std::vector<pid_t> processesMapping(const std::string& file);

}  // namespace orv::testing
