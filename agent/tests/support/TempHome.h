// Test helper: a fresh HOME (and executable path) for the configuration
// store, restored when the object goes away.
#pragma once

#include "Config.h"
#include "platform/bundle.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace orv::testing {

class TempHome {
 public:
  // An unset HOME is remembered as nullopt so the destructor unsets it again. Config is reset so
  // that it reads from the new home.
  TempHome() {
    if (const char* home = std::getenv("HOME")) oldHome_ = home;
    ::setenv("HOME", dir_.path().toStdString().c_str(), 1);
    orv::Config::instance().reset();
  }
  ~TempHome() {
    if (oldHome_)
      ::setenv("HOME", oldHome_->c_str(), 1);
    else
      ::unsetenv("HOME");
    // Config is reset after HOME is restored so it does not keep paths from the temporary home.
    orv::platform::overrideExecutablePath();
    orv::Config::instance().reset();
  }

  std::string home() const { return dir_.path().toStdString(); }
  std::string base() const {
    return home() + "/Library/Application Support/Brindle Technologies/orvane";
  }
  std::string configFile() const { return base() + "/config.json"; }

  // Creates the folders first, because ofstream does not create directories.
  void writeConfig(const std::string& text) const {
    QDir().mkpath(QString::fromStdString(base()));
    std::ofstream(configFile(), std::ios::binary) << text;
  }

 private:
  QTemporaryDir dir_;
  std::optional<std::string> oldHome_;
};

// Reads the whole file in binary; a missing file yields an empty string.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace orv::testing
