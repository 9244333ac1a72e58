// Trimming, splitting and prefix tests of device texts: parameter lines,
// session lists, channel lists and codec names all use these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Keystrand {

// The white space that device texts are trimmed of (that of isspace in the
// C locale).
inline constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

// The text without white space at both ends, as a view into `text`.
inline std::string_view trimmedView(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

inline std::string trimmed(std::string_view text) { return std::string(trimmedView(text)); }

inline bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

inline bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Every piece between separators, empty ones included; "" gives {""}.
inline std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::string_view::size_type start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace Keystrand
