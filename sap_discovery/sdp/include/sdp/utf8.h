// Makes received text safe to pass on as UTF-8 (for instance into JSON).
#pragma once

#include <string>

namespace tools {

class UTF8 {
 public:
  // Replaces, in place, every byte that is neither TAB, LF, CR, printable
  // ASCII nor part of a well-formed UTF-8 sequence by "?". Scans the whole
  // text, NUL bytes included. True when nothing had to be replaced.
  static bool check_and_repair(std::string& text);

  // The same test without changing anything, up to the first NUL byte.
  static bool is_valid(const std::string& text);
};

}  // namespace tools
