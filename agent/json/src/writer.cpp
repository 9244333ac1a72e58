#include "orv/json/writer.h"

#include "log.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <ostream>

namespace orv {
namespace json {
namespace detail {

std::size_t formatDouble(double value, int precision, char* out) {
  if (!std::isfinite(value)) return 0;
  // Same digits as %.*g, but never a locale's decimal comma.
  const auto result = std::to_chars(out, out + 32, value, std::chars_format::general, precision);
  if (result.ec != std::errc()) return 0;
  return static_cast<std::size_t>(result.ptr - out);
}

void complainNonFinite(double value) {
  complain("rapidJson: Writer: %s has no JSON form, not written\n",
           std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf"));
}

}  // namespace detail

bool writeString(const Value& value, std::string& out) {
  rapidjson::StringBuffer buffer(nullptr, 256);
  StringWriter writer(buffer);
  if (!value.Accept(writer)) return false;
  out.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

std::string toString(const Value& value) {
  std::string text;
  writeString(value, text);
  return text;
}

bool writeStream(const Value& value, std::ostream& out) {
  std::string text;
  if (!writeString(value, text)) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

bool writeJsonFile(const Document& document, const char* path, const char* member) {
  if (!path) return false;
  const Value& value = member ? Member(document, member) : static_cast<const Value&>(document);
  std::string text;
  if (!writeString(value, text)) return false;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  return !file.fail();
}

}  // namespace json
}  // namespace orv
