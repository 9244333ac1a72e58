// The device plug-in's own log file, one time-stamped line per message, in
// "$HOME/Library/Logs/Keystrand Technologies/".
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace Keystrand {

class RavennaDeviceLog : public std::ofstream {
 public:
  static constexpr const char* kProvisionalName = "Keystrand_uninit.log";
  static constexpr std::uintmax_t kShrinkAbove = 4194304;  // 4 MiB
  static constexpr std::uintmax_t kShrinkTo = 1048576;     // 1 MiB
  // While lines are written the same cut applies once the file passes
  // kShrinkAbove by this much, so a long run never holds more than that
  // (and a file just at the limit when opened is still left whole).
  static constexpr std::uintmax_t kWriteSlack = 65536;  // 64 KiB

  // Opens (after shrinking) the file of that name in the log folder. When
  // HOME is unset or the folder cannot be made, the log stays closed and
  // its lines are dropped.
  explicit RavennaDeviceLog(const std::string& fileName);

  // The current log, opened under kProvisionalName on first use. The
  // reference stays valid only until the next SSet or SClose: write through
  // LogLine (or hold SMutex()) rather than keeping it.
  static RavennaDeviceLog& SGet();
  // Closes the current log and opens `name` in its place.
  static void SSet(std::string name);
  // Closes and frees the current log, for the plug-in's unload; a line
  // written after it opens the log again under kProvisionalName.
  static void SClose();

  std::ostream& stream() { return *this; }

  // Local time as "%Y-%m-%d.%X".
  static std::string SCurrentDateTime();
  // The log folder as an absolute path, created (one level) when missing.
  // Throws when HOME is unset or the folder cannot be made.
  static std::filesystem::path SLogDir();

  // Writes one line: time, ":\t", message, line end, flush.
  static void SWriteLine(const std::string& message);

  // Serialises line writes and the switch of the log object. Never
  // destroyed, and not on the heap: late writers still find it, and an
  // unloaded plug-in leaves no block of it behind.
  static std::mutex& SMutex();

 private:
  // The size rule of opening, applied again once the lines written take the
  // file past kShrinkAbove + kWriteSlack.
  void keepWithinLimit();

  std::filesystem::path file_;
  std::uintmax_t size_ = 0;
};

// Collects one message and writes it as one log line when it goes out of
// scope: `LogLine() << "Deleting device proxy with ID: " << id << "...";`
// Nothing is locked while the pieces are formatted, so a piece may itself
// log (its line comes first).
class LogLine {
 public:
  LogLine() = default;
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  ~LogLine();

  template <typename T>
  LogLine& operator<<(const T& piece) {
    text_ << piece;
    return *this;
  }

 private:
  std::ostringstream text_;
};

}  // namespace Keystrand
