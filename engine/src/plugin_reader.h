// One plug-in file's version, read by the reader program qxen_plugin_version
// (beside the engine library) in a process group of its own: its start, its
// bound, its answer and the end of everything it started. The engine never
// loads a plug-in itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace qxen {

using Version = std::pair<int, int>;

struct ReadOutcome {
  enum Kind {
    kVersion,    // the file's version
    kFileFault,  // the file gives none (a crash, garbage, an error, a time-out)
    kOwnFault,   // the engine could not read it now (no descriptor, no process)
  } kind = kFileFault;
  Version version{};
  std::string why;  // of a fault
};

class PluginReader {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts reading `file`; a start that fails is done at once, with an own
  // fault.
  explicit PluginReader(const std::string& file);
  // Has the reader end what the plug-in started, then ends whatever is left
  // of its process group.
  ~PluginReader();
  PluginReader(const PluginReader&) = delete;
  PluginReader& operator=(const PluginReader&) = delete;

  const std::string& file() const { return file_; }
  Clock::time_point started() const { return started_; }
  // Past it the engine ends the reader itself.
  Clock::time_point deadline() const { return deadline_; }
  // The answer's descriptor to wait on; -1 once done.
  int descriptor() const { return outcome_ ? -1 : answer_; }

  // Takes what the reader has sent; true once the outcome is known, and then
  // every process the reader started has been ended.
  bool collect(Clock::time_point now);
  const std::optional<ReadOutcome>& outcome() const { return outcome_; }

 private:
  void start();
  void finish(ReadOutcome outcome);

  std::string file_;
  Clock::time_point started_;
  Clock::time_point deadline_;
  pid_t group_ = -1;  // the reader's pid and process group
  int answer_ = -1;
  std::string line_;
  std::optional<ReadOutcome> outcome_;
};

// The reader's answer line: a version, or a fault and its reason.
ReadOutcome parseAnswer(const std::string& line);

// Where processes others left come to this process (it runs as PID 1, or is
// a subreaper), reaps those that ended, never a reader: its wait status
// tells how the read went.
void reapOrphans();

}  // namespace qxen
