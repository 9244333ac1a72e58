#include "log.h"

#include "orv/json/config.h"

#include "rvlog/system_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace orv {
namespace json {
namespace detail {

void complain(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  rv_system_log(3, buffer);
}

void assertionFailed(const char* condition, const char* file, int line) noexcept {
  const char* base = file ? std::strrchr(file, '/') : nullptr;
  complain("rapidJson: assertion failed: %s (%s:%d)\n", condition ? condition : "?",
           base ? base + 1 : (file ? file : "?"), line);
}

}  // namespace detail
}  // namespace json
}  // namespace orv
