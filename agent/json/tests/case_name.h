// Test helper: a ctest-friendly case name from a case's JSON text.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>

inline std::string caseName(std::size_t index, const std::string& text) {
  std::string out = "i" + std::to_string(index) + "_";
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      out += c;
    else if (c == '-')
      out += "minus";
    else if (c == '.')
      out += "dot";
    else if (c == '"')
      out += "q";
    else if (c == '{' || c == '[')
      out += "open";
  }
  return out;
}
