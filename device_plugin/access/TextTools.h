// Splitting device texts (session lists, channel lists) at one character.
#pragma once

#include <string>
#include <vector>

namespace Keystrand {

// Every piece between separators, empty ones included; "" gives {""}.
inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace Keystrand
