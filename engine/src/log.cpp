/*
 * Formats a printf-style message into a fixed buffer, prefixes it and writes the line to standard
 * error, finishing short writes.
 */
#include "log.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace qxen {

void logLine(const char* format, ...) {
  char text[2048];
  va_list arguments;
  va_start(arguments, format);
  const int n = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (n < 0) return;
  // One write per line, so lines of several threads never interleave.
  std::string line = "QuorvexEngine stand-in: ";
  // vsnprintf returns the untruncated length, so a 3000-character message gives n = 3000 and only
  // the 2047 stored characters are appended.
  line.append(text, std::min(static_cast<std::size_t>(n), sizeof text - 1));
  line += '\n';
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // An interrupted write is retried; any other error or a zero-byte write drops the rest of the
    // line.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace qxen
