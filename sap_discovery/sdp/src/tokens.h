// Splitting a text into views of its tokens, without copying: the SDP
// parser's one split rule.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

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

}  // namespace detail
}  // namespace sdp
