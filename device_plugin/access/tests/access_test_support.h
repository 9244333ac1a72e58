// Test helpers: a throw-away HOME for the plug-in log, and reading its lines.
#pragma once

#include "RavennaDeviceLog.h"

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orv::testing {

namespace fs = std::filesystem;

// A fresh folder used as HOME; with `withLogsFolder` it holds the
// "Library/Logs" parent that macOS always has.
class TempHome {
 public:
  explicit TempHome(bool withLogsFolder = true) {
    std::string pattern = (fs::temp_directory_path() / "ksa_home_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (withLogsFolder) fs::create_directories(path_ / "Library" / "Logs");
    if (const char* old = std::getenv("HOME")) oldHome_ = old;
    setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (oldHome_.empty())
      unsetenv("HOME");
    else
      setenv("HOME", oldHome_.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path logDir() const { return path_ / "Library" / "Logs" / "Keystrand Technologies"; }

 private:
  fs::path path_;
  std::string oldHome_;
};

inline std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
  TempHome home_;
};

}  // namespace orv::testing
