#include "AnswerHead.h"

#include "RavennaDeviceConfiguration.h"
#include "TextTools.h"

#include <cstdint>
#include <stdexcept>

namespace Keystrand {

namespace {

bool isSpace(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }

std::string_view firstLine(std::string_view data) {
  const auto end = data.find('\n');
  return end == std::string_view::npos ? data : data.substr(0, end);
}

// An unsigned decimal number as a formatted stream read gives it: white
// space first, an optional sign (a minus negates modulo 2^32), digits.
bool readStatusNumber(std::string_view& text, unsigned int& number) {
  std::size_t at = 0;
  while (at < text.size() && isSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::uint64_t value = 0;
  const std::size_t digitsStart = at;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    if (value > UINT32_MAX) return false;
  }
  if (at == digitsStart) return false;
  number = static_cast<unsigned int>(negative ? (0u - static_cast<std::uint32_t>(value))
                                              : static_cast<std::uint32_t>(value));
  text.remove_prefix(at);
  return true;
}

}  // namespace

std::size_t checkStatusLine(std::string_view data) {
  std::string_view line = firstLine(data);
  const std::size_t length = line.size() < data.size() ? line.size() + 1 : line.size();

  std::size_t at = 0;
  while (at < line.size() && isSpace(line[at])) ++at;
  std::size_t end = at;
  while (end < line.size() && !isSpace(line[end])) ++end;
  const std::string_view word = line.substr(at, end - at);
  line.remove_prefix(end);

  unsigned int status = 0;
  const bool parsed = !word.empty() && readStatusNumber(line, status);
  if (!parsed || !startsWith(word, "HTTP/"))
    throw std::runtime_error("Invalid/unexpected http response type:" + std::string(word));
  if (status != 200)
    throw std::runtime_error("Response returned with status code: " + std::to_string(status));
  return length;
}

std::size_t headerBlockLength(std::string_view data) {
  std::size_t start = 0;
  while (start < data.size()) {
    const auto end = data.find('\n', start);
    if (end == std::string_view::npos) break;
    if (end == start + 1 && data[start] == '\r') return end + 1;
    start = end + 1;
  }
  return data.size();
}

void parseHeaderLines(std::string_view block, std::map<std::string, std::string>& out) {
  while (!block.empty()) {
    const auto end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (line == "\r") break;
    line = trimmedView(line);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimmedView(line.substr(0, colon));
    if (name == "Content-Type" || name == "Content-Length" || name == "Connection") continue;
    const auto [entry, added] = out.try_emplace(std::string(name));
    if (added)
      entry->second =
          RavennaDeviceConfiguration::uriTextDecode(trimmedView(line.substr(colon + 1)));
  }
}

}  // namespace Keystrand
