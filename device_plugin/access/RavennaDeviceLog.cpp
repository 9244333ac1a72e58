#include "RavennaDeviceLog.h"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <new>
#include <stdexcept>
#include <system_error>

namespace Keystrand {

namespace fs = std::filesystem;

namespace {

// Replaced by SSet; freed only by SClose, which the plug-in calls when it is
// unloaded and no refresh thread can write any more.
RavennaDeviceLog* s_instance = nullptr;

// Keeps the last kShrinkTo bytes of a file that has grown past kShrinkAbove.
void shrinkIfLarge(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size <= RavennaDeviceLog::kShrinkAbove) return;
  try {
    // Only the kept tail is read: the cut also runs while lines are written.
    std::string tail(RavennaDeviceLog::kShrinkTo, '\0');
    {
      std::ifstream in(file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(size - RavennaDeviceLog::kShrinkTo));
      in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
      if (!in || in.gcount() != static_cast<std::streamsize>(tail.size()))
        throw std::runtime_error("Failed to read old log file contents");
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    out.flush();
    if (!out) throw std::runtime_error("Failed to write new log file contents");
  } catch (const std::exception& e) {
    std::cerr << "Failed to shrink log file: " << e.what() << std::endl;
  }
}

}  // namespace

RavennaDeviceLog::RavennaDeviceLog(const std::string& fileName) {
  fs::path folder;
  try {
    folder = SLogDir();
  } catch (const std::exception& e) {
    // No folder to write to: the stream stays closed and drops lines.
    std::cerr << "Failed to find log folder, log lines are dropped: " << e.what() << std::endl;
    setstate(std::ios::badbit);
    return;
  }
  file_ = folder / fileName;
  shrinkIfLarge(file_);
  open(file_, std::ios::out | std::ios::app);
  if (!is_open()) {
    std::string where = folder.string();
    try {
      where = SLogDir().string();
    } catch (const std::exception&) {
    }
    std::cerr << "Failed to create log file at: " << where << std::endl;
    clear();
    file_ = fileName;
    open(file_, std::ios::out | std::ios::app);
  }
  std::error_code ec;
  size_ = fs::file_size(file_, ec);
  if (ec) size_ = 0;
  const std::string separator(80, '*');
  *this << std::endl << separator << std::endl;
  size_ += separator.size() + 2;  // with its two line feeds
}

void RavennaDeviceLog::keepWithinLimit() {
  if (size_ <= kShrinkAbove + kWriteSlack || !is_open()) return;
  std::error_code ec;
  const std::uintmax_t actual = fs::file_size(file_, ec);
  if (!ec && actual <= kShrinkAbove + kWriteSlack) {
    size_ = actual;
    return;
  }
  close();
  shrinkIfLarge(file_);
  clear();
  open(file_, std::ios::out | std::ios::app);
  size_ = fs::file_size(file_, ec);
  if (ec) size_ = 0;
}

std::mutex& RavennaDeviceLog::SMutex() {
  // Built in static storage and never destroyed: a block on the heap would
  // outlive an unloaded plug-in, with nothing left pointing to it.
  alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
  static std::mutex* const mutex = new (storage) std::mutex;
  return *mutex;
}

RavennaDeviceLog& RavennaDeviceLog::SGet() {
  std::lock_guard<std::mutex> lock(SMutex());
  if (!s_instance) s_instance = new RavennaDeviceLog(kProvisionalName);
  return *s_instance;
}

void RavennaDeviceLog::SSet(std::string name) {
  std::lock_guard<std::mutex> lock(SMutex());
  delete s_instance;
  s_instance = nullptr;
  s_instance = new RavennaDeviceLog(name);
}

void RavennaDeviceLog::SClose() {
  std::lock_guard<std::mutex> lock(SMutex());
  delete s_instance;
  s_instance = nullptr;
}

std::string RavennaDeviceLog::SCurrentDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[80];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d.%X", &local);
  return std::string(text, length);
}

fs::path RavennaDeviceLog::SLogDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw std::runtime_error("HOME is not set");
  const fs::path dir =
      fs::absolute(fs::path(std::string(home) + "/Library/Logs/Keystrand Technologies/"));
  std::error_code ec;
  const bool present = fs::exists(dir, ec);
  if (ec) throw fs::filesystem_error("cannot read the log folder's status", dir, ec);
  if (!present) {
    std::cout << "Log dir not found, creating: " << dir.string() << std::endl;
    // "~/Library/Logs" is not there on every system: make the parents too.
    fs::create_directories(dir);
  }
  return dir;
}

void RavennaDeviceLog::SWriteLine(const std::string& message) {
  std::lock_guard<std::mutex> lock(SMutex());
  if (!s_instance) s_instance = new RavennaDeviceLog(kProvisionalName);
  const std::string time = SCurrentDateTime();
  s_instance->stream() << time << ":\t" << message << std::endl;
  // A failed write must not silence later lines once the file is writable.
  if (s_instance->is_open()) s_instance->clear();
  s_instance->size_ += time.size() + 2 + message.size() + 1;
  s_instance->keepWithinLimit();
}

LogLine::~LogLine() {
  try {
    RavennaDeviceLog::SWriteLine(text_.str());
  } catch (...) {
    // Writers never see a failure of the log.
  }
}

}  // namespace Keystrand
