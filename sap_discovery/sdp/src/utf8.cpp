#include "sdp/utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tools {
namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed sequence starting at text[i], or 0 when there is
// none. Only bytes inside the text are looked at.
std::size_t accepted_length(const std::string& text, std::size_t i) {
  const std::size_t left = text.size() - i;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = at(0);
  if (c == 0x09 || c == 0x0A || c == 0x0D || in(c, 0x20, 0x7E)) return 1;
  if (in(c, 0xC2, 0xDF)) return left >= 2 && in(at(1), 0x80, 0xBF) ? 2 : 0;

  // Three-byte forms: the allowed range of the second byte depends on the
  // lead byte (no overlongs after E0, no surrogates after ED).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) {
    lo = 0xA0;
  } else if (c == 0xED) {
    hi = 0x9F;
  }
  if (in(c, 0xE0, 0xEF)) {
    return left >= 3 && in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }

  // Four-byte forms: no overlongs after F0, nothing above U+10FFFF after F4.
  lo = 0x80;
  hi = 0xBF;
  if (c == 0xF0) {
    lo = 0x90;
  } else if (c == 0xF4) {
    hi = 0x8F;
  }
  if (in(c, 0xF0, 0xF4)) {
    return left >= 4 && in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Printable ASCII, tab, line feed and carriage return: nearly every byte of
// an SDP text, taken without the general rule.
bool plain(unsigned char c) {
  return (c >= 0x20 && c <= 0x7E) || c == 0x0A || c == 0x0D || c == 0x09;
}

// Eight bytes at once that are all 0x20 to 0x7E.
bool printable_word(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  const std::uint64_t below_space = (x - ones * 0x20) & ~x;
  const std::uint64_t del = x ^ (ones * 0x7F);
  const std::uint64_t is_del = (del - ones) & ~del;
  return ((x | below_space | is_del) & highs) == 0;
}

}  // namespace

bool UTF8::check_and_repair(std::string& text) {
  bool clean = true;
  std::size_t i = 0;
  const std::size_t size = text.size();
  while (i < size) {
    if (size - i >= 8 && printable_word(text.data() + i)) {
      i += 8;
      continue;
    }
    // A word with a line end or anything else: its bytes one by one.
    const std::size_t end = std::min(size, i + 8);
    while (i < end) {
      if (plain(static_cast<unsigned char>(text[i]))) {
        ++i;
        continue;
      }
      const std::size_t n = accepted_length(text, i);
      if (n == 0) {
        text[i] = '?';
        clean = false;
        ++i;
      } else {
        i += n;
      }
    }
  }
  return clean;
}

bool UTF8::is_valid(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] != '\0') {
    const std::size_t n = accepted_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace tools
