// Splitting a text into views of its tokens, without copying: the SDP
// parser's one split rule; and its one rule for a plain decimal number.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace sdp {
namespace detail {

// Splits at any of the separators, runs counting as one. A leading (or
// trailing) separator still yields an empty first (or last) token, and an
// empty text one empty token.
class token_reader {
 public:
  token_reader(std::string_view text, std::string_view separators)
      : text_(text), separators_(separators) {}

  // The next token; false when there is none left.
  bool next(std::string_view& token) {
    if (done_) return false;
    std::size_t end = position_;
    while (end < text_.size() && !separator(text_[end])) ++end;
    token = text_.substr(position_, end - position_);
    if (end == text_.size()) {
      done_ = true;
      return true;
    }
    while (end < text_.size() && separator(text_[end])) ++end;
    position_ = end;
    return true;
  }

 private:
  // A short loop: the sets have one to five characters.
  bool separator(char c) const {
    for (char s : separators_) {
      if (c == s) return true;
    }
    return false;
  }

  std::string_view text_;
  std::string_view separators_;
  std::size_t position_ = 0;
  bool done_ = false;
};

// The first N tokens, and how many there are in all.
template <std::size_t N>
struct tokens {
  std::array<std::string_view, N> at{};
  std::size_t count = 0;

  std::string_view operator[](std::size_t i) const { return i < N ? at[i] : std::string_view(); }
};

template <std::size_t N>
tokens<N> split(std::string_view text, std::string_view separators) {
  tokens<N> out;
  token_reader reader(text, separators);
  std::string_view token;
  while (reader.next(token)) {
    if (out.count < N) out.at[out.count] = token;
    ++out.count;
  }
  return out;
}

// A whole unsigned decimal number that fits T; nothing else.
template <typename T>
std::optional<T> whole_unsigned(std::string_view text) {
  static_assert(std::is_unsigned_v<T>);
  if (text.empty()) return std::nullopt;
  T n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (n > (static_cast<T>(-1) - digit) / 10) return std::nullopt;
    n = static_cast<T>(n * 10 + digit);
  }
  return n;
}

}  // namespace detail
}  // namespace sdp
