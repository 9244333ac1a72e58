// What the agent wrote to the system log, for tests.
#pragma once

#include "rvlog/captured_system_log.h"

#include <string>

namespace orv::testing {

// Priority of the first captured line that contains the fragment; -1 when none.
inline int priorityOf(const orv::testing::CapturedSystemLog& log, const std::string& fragment) {
  for (const auto& line : log.lines()) {
    if (line.text.find(fragment) != std::string::npos) return line.priority;
  }
  return -1;
}

}  // namespace orv::testing
