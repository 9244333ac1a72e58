// Test helper: while an instance lives, every line meant for the system log
// is kept here instead.
#pragma once

#include <string>
#include <vector>

namespace orv::testing {

struct LogLine {
  int priority;
  std::string text;
};

class CapturedSystemLog {
 public:
  CapturedSystemLog();
  ~CapturedSystemLog();
  CapturedSystemLog(const CapturedSystemLog&) = delete;
  CapturedSystemLog& operator=(const CapturedSystemLog&) = delete;

  std::vector<LogLine> lines() const;
  std::vector<std::string> texts() const;
  // True when some captured line contains the fragment.
  bool contains(const std::string& fragment) const;
  void clear();
};

}  // namespace orv::testing
