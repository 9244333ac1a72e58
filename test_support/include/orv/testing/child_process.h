// A program that a test starts as a peer (avahi-publish, the device
// simulator, the SAP announcer): stopped with SIGTERM and waited for when the
// object goes, so no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace orv::testing {

class ChildProcess {
 public:
  // argv[0] is looked up in PATH when it holds no slash. With captureOutput
  // the program's standard output comes to readLine(); else it shares ours.
  explicit ChildProcess(const std::vector<std::string>& argv, bool captureOutput = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Started and not yet waited for.
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of its standard output without the line end; nothing at
  // the end of the output (or without captureOutput).
  std::optional<std::string> readLine();

  // Sends SIGTERM and waits; both return the wait status (as waitpid gives
  // it), -1 when the program was not started or was waited for already.
  int stop();
  // Waits for the program to end by itself.
  int wait();

 private:
  pid_t pid_ = -1;
  std::FILE* output_ = nullptr;
};

}  // namespace orv::testing
