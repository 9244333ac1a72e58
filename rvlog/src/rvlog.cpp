#include "rvlog/rvlog.h"

#include "rvlog/system_log.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int kBufferSize = 1024;

LogCallback prv_log_callback = nullptr;

// The unsigned cast turns negatives into huge values, so one comparison drops both -1 and 8.
bool dropped(int priority) { return static_cast<unsigned>(priority) > 7u; }

// Writes "In <file>, line <n>: " and returns the untruncated length.
int writePrefix(char* buffer, const char* file, int line) {
  return std::snprintf(buffer, kBufferSize, "In %s, line %i: ", file ? file : "(null)", line);
}

}  // namespace

extern "C" void rv_log_set_callback__(LogCallback callback) { prv_log_callback = callback; }

extern "C" void rv_log__(int priority, const char* file, int line, const char* format, ...) {
  char buffer[kBufferSize];
  va_list args;
  va_start(args, format);
  if (LogCallback callback = prv_log_callback) {
    std::vsnprintf(buffer, kBufferSize, format, args);
    va_end(args);
    callback(priority, file, line, buffer);
    return;
  }
  if (dropped(priority)) {
    va_end(args);
    return;
  }
  const int n = writePrefix(buffer, file, line);
  // snprintf returns the untruncated length, so an n of 1024 or more means the prefix alone filled
  // the buffer and the message is left out.
  if (n >= 0 && n < kBufferSize) std::vsnprintf(buffer + n, kBufferSize - n, format, args);
  va_end(args);
  rv_system_log(priority, buffer);
}

extern "C" void log4c_log__(const char* category, int priority, const char* file, int line,
                            const char* format, ...) {
  if (dropped(priority)) return;
  char buffer[kBufferSize];
  int n = writePrefix(buffer, file, line);
  if (category && n >= 0 && n < kBufferSize) {
    n += std::snprintf(buffer + n, kBufferSize - n, " %s: ", category);
  }
  if (n >= 0 && n < kBufferSize) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer + n, kBufferSize - n, format, args);
    va_end(args);
  }
  rv_system_log(priority, buffer);
}
