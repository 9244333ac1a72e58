// Compact output of the agent's documents. Doubles are written with 17
// significant digits (as %.17g in the C locale), so a value read back is the
// value written; non-finite numbers have no JSON form and are refused.
#pragma once

#include "orv/json/config.h"

#include "orv/json/document.h"

#include <rapidjson/ostreamwrapper.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <iosfwd>
#include <string>

namespace orv {
namespace json {

// Nesting levels the writer plans room for; deeper documents still write.
constexpr std::size_t kPlannedLevels = 32;

namespace detail {
// Formats a finite value; returns the number of characters written to out
// (which must hold at least 32), 0 when the value is not finite.
std::size_t formatDouble(double value, int precision, char* out);
void complainNonFinite(double value);
}  // namespace detail

template <typename OutputStream>
class Writer : public rapidjson::Writer<OutputStream, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                        rapidjson::CrtAllocator> {
  using Base = rapidjson::Writer<OutputStream, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                 rapidjson::CrtAllocator>;

 public:
  static constexpr int kPrecision = 17;

  explicit Writer(OutputStream& os, std::size_t levelDepth = kPlannedLevels)
      : Base(os, nullptr, levelDepth) {}

  // Replaces RapidJSON's shortest-form output. Refuses NaN and infinities
  // before anything is written, so the text so far stays valid.
  bool Double(double d) {
    char text[32];
    const std::size_t n = detail::formatDouble(d, precision_, text);
    if (n == 0) {
      detail::complainNonFinite(d);
      return false;
    }
    this->Prefix(rapidjson::kNumberType);
    for (std::size_t i = 0; i < n; ++i) this->os_->Put(text[i]);
    return this->EndValue(true);
  }

  int precision() const { return precision_; }

 private:
  int precision_ = kPrecision;
};

using StringWriter = Writer<rapidjson::StringBuffer>;
using StreamWriter = Writer<rapidjson::OStreamWrapper>;

// Compact text of the value. False (and out untouched) when the value holds
// a number that JSON cannot carry.
bool writeString(const Value& value, std::string& out);

// The compact text, or an empty string when it was refused.
std::string toString(const Value& value);

// Writes the compact text to the stream only when it is complete.
bool writeStream(const Value& value, std::ostream& out);

// Writes the document (or only its root's member of that name, null when it
// is missing) to the file, replacing it. A refused document leaves the file
// as it was. False when refused or the file could not be written.
bool writeJsonFile(const Document& document, const char* path, const char* member = nullptr);

}  // namespace json
}  // namespace orv
