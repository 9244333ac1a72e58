// Test helpers: a throw-away HOME for the plug-in log, and reading its lines.
#pragma once

#include "RavennaDeviceLog.h"

#include "orv/testing/files.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace orv::testing {

namespace fs = std::filesystem;

// A throw-away HOME for the plug-in log; with `withLogsFolder` it holds the
// "Library/Logs" parent that macOS always has.
class LogHome {
 public:
  explicit LogHome(bool withLogsFolder = true) {
    if (withLogsFolder) fs::create_directories(home_.path() / "Library" / "Logs");
  }
  const fs::path& path() const { return home_.path(); }
  fs::path logDir() const { return path() / "Library" / "Logs" / "Keystrand Technologies"; }

 private:
  TempHome home_{"ksa_home_"};
};

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

// The plug-in log switched to a file of its own under a temporary HOME.
class LogFile {
 public:
  LogFile() { Keystrand::RavennaDeviceLog::SSet("keystrand"); }
  std::string text() const { return readFile(home_.logDir() / "keystrand"); }
  // The messages of the timed lines (after the time, the colon and the tab).
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const auto& line : lines(text())) {
      const auto tab = line.find(":\t");
      if (tab != std::string::npos) result.push_back(line.substr(tab + 2));
    }
    return result;
  }

 private:
  LogHome home_;
};

}  // namespace orv::testing
