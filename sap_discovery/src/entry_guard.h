// The one guard of the plug-in's C entries: whatever an entry's body throws
// is logged with the entry's name and the entry returns its error value. No
// exception crosses the C boundary into the engine.
#pragma once

#include "rvlog/rvlog.h"

#include <exception>

template <typename R, typename F>
R guarded(const char* entry, R error, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    RV_LOG(RV_LOG_ERROR, "%s: %s\n", entry, e.what());
  } catch (...) {
    RV_LOG(RV_LOG_ERROR, "%s: unknown failure\n", entry);
  }
  return error;
}
