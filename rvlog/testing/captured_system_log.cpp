/*
 * While an instance lives, system-log text goes into one vector that all instances share, guarded
 * by a mutex. The constructor empties it before installing the sink. The destructor restores
 * syslog, not any earlier sink.
 */
#include "rvlog/captured_system_log.h"

#include "rvlog/system_log.h"

#include <mutex>

namespace orv::testing {
namespace {

std::mutex g_mutex;
std::vector<LogLine> g_lines;

void capture(int priority, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back({priority, text ? text : ""});
}

}  // namespace

CapturedSystemLog::CapturedSystemLog() {
  clear();
  rv_set_system_log_sink(&capture);
}

CapturedSystemLog::~CapturedSystemLog() { rv_set_system_log_sink(nullptr); }

// Copies under the lock, so texts and contains scan a snapshot.
std::vector<LogLine> CapturedSystemLog::lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

std::vector<std::string> CapturedSystemLog::texts() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) out.push_back(line.text);
  return out;
}

bool CapturedSystemLog::contains(const std::string& fragment) const {
  for (const auto& line : lines())
    if (line.text.find(fragment) != std::string::npos) return true;
  return false;
}

void CapturedSystemLog::clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

}  // namespace orv::testing
