#include "orv/json/document.h"

#include "log.h"
#include "strings.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/istreamwrapper.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orv {
namespace json {
namespace detail {
struct StringOwnership;
}  // namespace detail
}  // namespace json
}  // namespace orv

// Ownership of a string buffer is a property of the value: an owned string
// carries RapidJSON's copy flag, so RapidJSON's own copies (the copying
// constructor, its CopyFrom) give the copy a buffer of its own, and a value
// that merely points at an owned buffer is a reference that owns nothing.
// GenericValue befriends every GenericDocument; this one, never used as a
// document, is how the layer sets the flag.
namespace rapidjson {
template <>
class GenericDocument<UTF8<>, orv::json::Allocator, orv::json::detail::StringOwnership> {
 public:
  using ValueType = orv::json::Value;
  static bool ownsBuffer(const ValueType& value) {
    return value.data_.f.flags == ValueType::kCopyStringFlag;
  }
  static void own(ValueType& value, const char* buffer, SizeType length) {
    value.~ValueType();
    new (&value) ValueType();
    value.data_.f.flags = ValueType::kCopyStringFlag;
    value.data_.s.length = length;
    value.SetStringPointer(buffer);
  }
};
}  // namespace rapidjson

namespace orv {
namespace json {

using detail::complain;
using Ownership = rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, detail::StringOwnership>;

namespace {

const char* kindName(const Value& value) {
  switch (value.GetType()) {
    case rapidjson::kNullType: return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return "boolean";
    case rapidjson::kObjectType: return "object";
    case rapidjson::kArrayType: return "array";
    case rapidjson::kStringType: return "string";
    case rapidjson::kNumberType: return "number";
  }
  return "unknown";
}

const char* printable(const char* name) { return name ? name : "(null)"; }

// Texts in complaints: at most this many bytes of a text that need not end
// in a NUL.
int shown(SizeType length) { return static_cast<int>(std::min<SizeType>(length, 256)); }

// For a number from_chars found out of range: whether it lies above the
// largest double rather than below the smallest, from the place of its first
// significant digit and its exponent.
bool beyondTheLargestDouble(std::string_view number) {
  const auto e = number.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    const char* first = number.data() + e + 1;
    if (*first == '+') ++first;
    const auto result = std::from_chars(first, number.data() + number.size(), exponent);
    if (result.ec == std::errc::result_out_of_range) return number[e + 1] != '-';
  }
  const std::string_view mantissa = number.substr(0, e);
  const auto point = std::min(mantissa.find('.'), mantissa.size());
  const auto digit = mantissa.find_first_of("123456789");
  if (digit == std::string_view::npos) return false;
  const long long place = digit < point ? static_cast<long long>(point - digit - 1)
                                        : -static_cast<long long>(digit - point);
  return place + exponent >= 0;
}

// Receives a document's events (from the parser or from a value being
// copied) and hands them to the document, turning every string that has to
// be copied into an owned string of the document's capacity.
class Builder {
 public:
  // parsing: a text is read, so nesting is bounded and a number beyond the
  // range of a double is an error (it would be infinity, which no JSON
  // writer can give back).
  Builder(Document::Base& document, Allocator& allocator, unsigned stringCapacity, bool parsing)
      : document_(document),
        allocator_(allocator),
        stringCapacity_(stringCapacity),
        parsing_(parsing) {}

  bool Null() { return document_.Null(); }
  bool Bool(bool b) { return document_.Bool(b); }
  bool Int(int i) { return document_.Int(i); }
  bool Uint(unsigned u) { return document_.Uint(u); }
  bool Int64(int64_t i) { return document_.Int64(i); }
  bool Uint64(uint64_t u) { return document_.Uint64(u); }
  bool Double(double d) { return (!parsing_ || std::isfinite(d)) && document_.Double(d); }
  // Parsing hands numbers over as their text: the reader's own
  // full-precision conversion reads uninitialised bits for a zero with a
  // large exponent ("0e45"). from_chars gives the correctly rounded value,
  // whatever the locale; the kinds are the ones the reader would choose.
  bool RawNumber(const char* text, SizeType length, bool copy) {
    if (!parsing_) return String(text, length, copy);
    const char* const end = text + length;
    if (std::find_if(text, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
      if (*text == '-') {
        int64_t i = 0;
        const auto [last, error] = std::from_chars(text, end, i);
        if (error == std::errc() && last == end)
          return i >= std::numeric_limits<int>::min() ? Int(static_cast<int>(i)) : Int64(i);
      } else {
        uint64_t u = 0;
        const auto [last, error] = std::from_chars(text, end, u);
        if (error == std::errc() && last == end)
          return u <= std::numeric_limits<unsigned>::max() ? Uint(static_cast<unsigned>(u))
                                                           : Uint64(u);
      }
    }
    double d = 0;
    const auto [last, error] = std::from_chars(text, end, d);
    if (error == std::errc::result_out_of_range) {
      // Too large is an error (it would be infinity); too small reads as zero.
      if (beyondTheLargestDouble(std::string_view(text, length))) return false;
      return Double(*text == '-' ? -0.0 : 0.0);
    }
    return error == std::errc() && last == end && Double(d);
  }

  bool String(const char* text, SizeType length, bool copy) {
    // A reference to text owned elsewhere stays a reference.
    if (!copy) return document_.String(text, length, false);
    const unsigned maxLength = stringCapacity_ == 0 ? length : stringCapacity_;
    Value owned;
    SetStringRaw(owned, text, length, &allocator_, maxLength);
    if (!owned.IsString()) return false;
    // The document takes it as a reference; ownership is handed over once
    // the whole tree stands (handOverOwnership).
    made_.insert(owned.GetString());
    return document_.String(owned.GetString(), owned.GetStringLength(), false);
  }
  bool Key(const char* text, SizeType length, bool copy) { return String(text, length, copy); }

  bool StartObject() { return enter() && document_.StartObject(); }
  bool EndObject(SizeType count) {
    --depth_;
    return document_.EndObject(count);
  }
  bool StartArray() { return enter() && document_.StartArray(); }

  // Makes every string of the built tree whose buffer was made here its
  // owner. Walks without recursion: a copied value may be deeply nested.
  void handOverOwnership(Value& root) const {
    if (made_.empty()) return;
    std::vector<Value*> pending{&root};
    while (!pending.empty()) {
      Value* value = pending.back();
      pending.pop_back();
      if (value->IsString()) {
        if (!Ownership::ownsBuffer(*value) && made_.count(value->GetString()) != 0)
          Ownership::own(*value, value->GetString(), value->GetStringLength());
      } else if (value->IsObject()) {
        for (auto& member : value->GetObject()) {
          pending.push_back(&member.name);
          pending.push_back(&member.value);
        }
      } else if (value->IsArray()) {
        for (auto& element : value->GetArray()) pending.push_back(&element);
      }
    }
  }
  bool EndArray(SizeType count) {
    --depth_;
    return document_.EndArray(count);
  }

 private:
  bool enter() {
    ++depth_;
    return !parsing_ || depth_ <= kMaxNesting;
  }

  Document::Base& document_;
  Allocator& allocator_;
  unsigned stringCapacity_;
  bool parsing_;
  unsigned depth_ = 0;
  std::unordered_set<const char*> made_;
};

template <unsigned kExtraFlags, typename Stream>
rapidjson::ParseResult parseInto(Document& document, Stream& stream) {
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator> reader;
  Builder builder(document, document.GetAllocator(), document.StringCapacity(), true);
  rapidjson::ParseResult result;
  // Iterative parsing keeps deep texts off the call stack; numbers come as
  // text and are read with full precision (Builder::RawNumber), so every
  // number reads back exactly as it was written.
  auto generate = [&](Document::Base&) {
    result = reader.Parse<kExtraFlags | rapidjson::kParseIterativeFlag |
                          rapidjson::kParseNumbersAsStringsFlag>(stream, builder);
    return !result.IsError();
  };
  document.Populate(generate);
  if (!result.IsError()) builder.handOverOwnership(document);
  return result;
}

}  // namespace

// ---- Document ------------------------------------------------------------

Document& Document::Parse(const char* text) {
  if (!text) {
    parseResult_.Set(rapidjson::kParseErrorDocumentEmpty, 0);
    return *this;
  }
  return Parse(text, std::strlen(text));
}

Document& Document::Parse(const char* text, std::size_t length) {
  if (!text) length = 0;
  rapidjson::MemoryStream memory(text ? text : "", length);
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
  parseResult_ = parseInto<0>(*this, stream);
  return *this;
}

Document& Document::ParseInsitu(char* text) {
  if (!text) {
    parseResult_.Set(rapidjson::kParseErrorDocumentEmpty, 0);
    return *this;
  }
  rapidjson::InsituStringStream stream(text);
  parseResult_ = parseInto<rapidjson::kParseInsituFlag>(*this, stream);
  return *this;
}

Document& Document::ParseFile(std::FILE* file) {
  if (!file) {
    parseResult_.Set(rapidjson::kParseErrorDocumentEmpty, 0);
    return *this;
  }
  std::unique_ptr<char[]> buffer(new char[kFileReadBuffer]);
  rapidjson::FileReadStream stream(file, buffer.get(), kFileReadBuffer);
  parseResult_ = parseInto<0>(*this, stream);
  return *this;
}

Document& Document::ParseStream(std::istream& in) {
  rapidjson::IStreamWrapper stream(in);
  parseResult_ = parseInto<0>(*this, stream);
  return *this;
}

// ---- Access rules ----------------------------------------------------------

const Value& NullValue() {
  static const Value* null = new Value();
  return *null;
}

const Value* FindMember(const Value& value, const char* name) {
  return FindMember(const_cast<Value&>(value), name);
}

Value* FindMember(Value& value, const char* name) {
  if (!value.IsObject()) {
    complain("not an object [%s]\n", printable(name));
    return nullptr;
  }
  if (!name) return nullptr;
  const auto it = value.FindMember(name);
  return it == value.MemberEnd() ? nullptr : &it->value;
}

bool HasMember(const Value& value, const char* name) { return FindMember(value, name) != nullptr; }

const Value& Member(const Value& value, const char* name) {
  if (const Value* found = FindMember(value, name)) return *found;
  complain("rapidJson: member %s not found; please fix it!\n", printable(name));
  return NullValue();
}

bool GetBool(const Value& value) {
  switch (value.GetType()) {
    case rapidjson::kNullType:
    case rapidjson::kFalseType: return false;
    case rapidjson::kTrueType: return true;
    case rapidjson::kNumberType:
      if (value.IsDouble()) return value.GetDouble() != 0.0;
      if (value.IsInt64()) return value.GetInt64() != 0;
      return value.GetUint64() != 0;
    default: complain("rapidJson: GetBool: not a boolean (%s)\n", kindName(value)); return false;
  }
}

int GetInt(const Value& value) {
  if (value.IsNull()) return 0;
  if (value.IsInt()) return value.GetInt();
  complain("rapidJson: GetInt: not a 32-bit integer (%s)\n", kindName(value));
  return 0;
}

// ---- Strings -----------------------------------------------------------------

std::size_t StringCapacity(const Value& value) {
  if (!value.IsString() || !Ownership::ownsBuffer(value)) return 0;
  return detail::stringCapacityOf(value.GetString());
}

std::size_t CharacterBoundary(const char* text, std::size_t index) {
  while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) --index;
  return index;
}

void SetStringRaw(Value& value, const char* text, SizeType length, Allocator* allocator,
                  unsigned max_length) {
  if (!text) {
    if (length != 0) {
      complain("rapidjson: SetStringRaw((null)): error: text missing for length %u\n", length);
      return;
    }
    text = "";
  }
  if (length == std::numeric_limits<SizeType>::max()) {
    complain("rapidjson: SetStringRaw(%.*s): error: text too long\n", shown(length), text);
    return;
  }
  std::size_t capacity = StringCapacity(value);
  char* buffer = capacity ? const_cast<char*>(value.GetString()) : nullptr;
  if (capacity == 0) {
    if (!allocator || (length != 0 && max_length == 0)) {
      complain(
          "rapidjson: SetStringRaw(%.*s): error: allocator(%p) missing or max_length(%u) == 0\n",
          shown(length), text, static_cast<void*>(allocator), max_length);
      return;
    }
    if (allocator->prohibit())
      complain("rapidjson: SetStringRaw(%.*s): error: allocation prohibited\n", shown(length),
               text);
    capacity = std::size_t(max_length) + 1;
    buffer = static_cast<char*>(allocator->Malloc(capacity));
    detail::rememberString(buffer, capacity);
  }
  std::size_t n = length;
  if (n >= capacity) {
    if (allocator) {
      char* grown = static_cast<char*>(allocator->Realloc(buffer, capacity, n + 1));
      if (grown != buffer) detail::forgetStrings(buffer, buffer + 1);
      buffer = grown;
      capacity = n + 1;
      detail::rememberString(buffer, capacity);
    } else {
      complain("rapidjson: SetStringRaw: fixed string too small\n");
      n = CharacterBoundary(text, capacity - 1);
    }
  }
  // The text may be this value's own (or part of it).
  std::memmove(buffer, text, n);
  buffer[n] = '\0';
  Ownership::own(value, buffer, static_cast<SizeType>(n));
}

void SetString(Value& value, const char* text, SizeType length, Allocator& allocator) {
  const std::size_t capacity = StringCapacity(value);
  SetStringRaw(value, text, length, &allocator,
               capacity ? static_cast<unsigned>(capacity - 1) : length);
}

void SetString(Value& value, const char* text, Allocator& allocator) {
  const std::size_t length = text ? std::strlen(text) : 0;
  SetString(
      value, text,
      static_cast<SizeType>(std::min<std::size_t>(length, std::numeric_limits<SizeType>::max())),
      allocator);
}

void SetString(Value& value, const std::string& text, Allocator& allocator) {
  SetString(value, text.data(),
            static_cast<SizeType>(
                std::min<std::size_t>(text.size(), std::numeric_limits<SizeType>::max())),
            allocator);
}

Value MakeString(const char* text, SizeType length, Allocator& allocator) {
  return MakeString(text, length, allocator, length);
}

Value MakeString(const char* text, SizeType length, Allocator& allocator, unsigned max_length) {
  Value value;
  SetStringRaw(value, text, length, &allocator, max_length);
  return value;
}

Value MakeString(const std::string& text, Allocator& allocator) {
  const auto length = static_cast<SizeType>(
      std::min<std::size_t>(text.size(), std::numeric_limits<SizeType>::max()));
  return MakeString(text.data(), length, allocator, length);
}

Value MakeString(const std::string& text, Allocator& allocator, unsigned max_length) {
  const auto length = static_cast<SizeType>(
      std::min<std::size_t>(text.size(), std::numeric_limits<SizeType>::max()));
  return MakeString(text.data(), length, allocator, max_length);
}

// ---- Copies ----------------------------------------------------------------

Value& CopyFrom(Value& target, const Value& source, Allocator& allocator, unsigned stringCapacity) {
  if (allocator.prohibit()) {
    complain("rapidJson: CopyFrom Allocation is prohibited from this allocator\n");
    return target;
  }
  // Built aside first, so a source inside the target is read whole.
  Document copy(&allocator);
  copy.SetStringCapacity(stringCapacity);
  Builder builder(copy, allocator, stringCapacity, false);
  auto generate = [&](Document::Base&) { return source.Accept(builder); };
  copy.Populate(generate);
  builder.handOverOwnership(copy);
  target = static_cast<Value&>(copy);
  return target;
}

// ---- Documents -------------------------------------------------------------

namespace {

void shape(Document& document, int type) {
  switch (type) {
    case 1: document.SetBool(false); break;
    case 2: document.SetBool(true); break;
    case 3: document.SetObject(); break;
    case 4: document.SetArray(); break;
    case 5: SetStringRaw(document, "", 0, &document.GetAllocator(), 0); break;
    case 6: document.SetInt(0); break;
    default: document.SetNull(); break;
  }
}

}  // namespace

DocumentPtr makeDocument(int type) {
  auto document = std::make_shared<Document>();
  shape(*document, type);
  return document;
}

DocumentPtr makeDocument(int type, std::size_t chunkCapacity) {
  std::unique_ptr<Allocator> allocator(new Allocator(chunkCapacity));
  std::unique_ptr<Document> document(new Document(allocator.get()));
  Allocator* pool = allocator.release();
  // From here the deleter owns both, even if making the pointer fails.
  DocumentPtr shared(document.release(), [pool](Document* d) {
    delete d;
    delete pool;
  });
  shape(*shared, type);
  return shared;
}

DocumentPtr readJsonFile(const char* path) {
  if (!path) return nullptr;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return nullptr;
  DocumentPtr document;
  try {
    document = std::make_shared<Document>();
    document->ParseFile(file);
  } catch (...) {
    std::fclose(file);
    throw;
  }
  std::fclose(file);
  return document;
}

}  // namespace json
}  // namespace orv
