// The agent's JSON documents: RapidJSON's DOM over our pool allocator, with
// the agent's access rules on top.
//
// Always read and change documents through the functions below rather than
// RapidJSON's own members of the same name: these log a wrong kind of value
// and carry on, hand back one shared null for a missing member, and keep the
// string capacity rule. RapidJSON's read-only members (IsObject, GetString,
// MemberBegin, Size, ...) and the building members that take our allocator
// (SetObject, AddMember, PushBack, ...) are fine to use directly.
#pragma once

#include "orv/json/config.h"

#include "orv/json/allocator.h"

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>

#include <cstddef>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>

namespace orv {
namespace json {

using Allocator = MemoryPoolAllocator<>;
using Value = rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>;
using SizeType = rapidjson::SizeType;

// Deepest nesting of arrays and objects that parsing accepts; deeper text is
// a parse error rather than a risk to the stack.
constexpr unsigned kMaxNesting = 512;

// Size of the read buffer for files.
constexpr std::size_t kFileReadBuffer = 65536;

// The agent's document (what the agent calls rapidjson::Document). Parsing
// here builds every string with the document's string capacity (0: each
// string exactly as long as its text).
class Document
    : public rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, rapidjson::CrtAllocator> {
 public:
  using Base = rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, rapidjson::CrtAllocator>;

  // Without an allocator the document makes its own (65536-byte chunks).
  explicit Document(Allocator* allocator = nullptr) : Base(allocator) {}
  explicit Document(rapidjson::Type type, Allocator* allocator = nullptr) : Base(type, allocator) {}

  unsigned StringCapacity() const { return stringCapacity_; }
  void SetStringCapacity(unsigned capacity) { stringCapacity_ = capacity; }

  // On failure the document keeps its previous content and the error is
  // available below.
  Document& Parse(const char* text);
  Document& Parse(const char* text, std::size_t length);
  Document& Parse(const std::string& text) { return Parse(text.data(), text.size()); }
  // Parses a NUL-terminated text in place (RapidJSON's in-situ parse): the
  // document's strings are references into the text, which must outlive
  // them; no string is copied. For large texts that are read once.
  Document& ParseInsitu(char* text);
  // Buffered read of an open file (kFileReadBuffer bytes at a time).
  Document& ParseFile(std::FILE* file);
  Document& ParseStream(std::istream& in);

  bool HasParseError() const { return parseResult_.IsError(); }
  rapidjson::ParseErrorCode GetParseError() const { return parseResult_.Code(); }

  // The base's swap would leave the string capacity and the parse result
  // behind.
  void Swap(Document& other) = delete;

 private:
  unsigned stringCapacity_ = 0;
  rapidjson::ParseResult parseResult_;
};

using DocumentPtr = std::shared_ptr<Document>;

// ---- Access rules --------------------------------------------------------

// On an object: whether the member exists. On anything else: logs
// "not an object [name]" and answers false.
bool HasMember(const Value& value, const char* name);

// The member's value, or null when missing. On a value that is not an object:
// logs "not an object [name]" and answers null.
const Value* FindMember(const Value& value, const char* name);
Value* FindMember(Value& value, const char* name);

// What the agent's operator[] does: the member's value, or, when it is
// missing (or the value is not an object), a log line naming it and the one
// process-wide null value. That null is read-only; look members up for
// change with FindMember.
const Value& Member(const Value& value, const char* name);

// The shared null returned for every miss.
const Value& NullValue();

// Null -> false; a boolean -> itself; a number -> not zero. A string, object
// or array logs and yields false.
bool GetBool(const Value& value);

// Null -> 0; a 32-bit signed integer -> itself. Anything else logs and yields 0.
int GetInt(const Value& value);

// ---- Strings with a capacity ---------------------------------------------

// Strings made here own a buffer from the allocator whose capacity (bytes,
// NUL included) may exceed their length, so a later text that fits is
// written in place. Strings made elsewhere have capacity 0, and so has a
// value that only points at an owned buffer: ownership belongs to the value,
// and RapidJSON's own copies of an owned string get a buffer of their own.
std::size_t StringCapacity(const Value& value);

// The common core of string assignment:
// - a value that is not yet an owned string needs an allocator (and a
//   max_length above 0 for a non-empty text); it gets a buffer of
//   max_length + 1 bytes;
// - a text that does not fit grows the buffer when an allocator is given,
//   and otherwise is cut at the last character boundary that fits;
// - the text is copied and NUL-terminated.
// Mistakes are logged and leave the value as it was.
void SetStringRaw(Value& value, const char* text, SizeType length, Allocator* allocator,
                  unsigned max_length);

// Keeps or grows the buffer of an owned string; any other value becomes an
// owned string exactly as long as the text.
void SetString(Value& value, const char* text, SizeType length, Allocator& allocator);
void SetString(Value& value, const char* text, Allocator& allocator);
void SetString(Value& value, const std::string& text, Allocator& allocator);

// New owned strings; without max_length the buffer fits the text exactly.
Value MakeString(const char* text, SizeType length, Allocator& allocator);
Value MakeString(const char* text, SizeType length, Allocator& allocator, unsigned max_length);
Value MakeString(const std::string& text, Allocator& allocator);
Value MakeString(const std::string& text, Allocator& allocator, unsigned max_length);

// Index of the start of the character that holds text[index]: steps back
// over UTF-8 continuation bytes, stopping at 0.
std::size_t CharacterBoundary(const char* text, std::size_t index);

// ---- Copies --------------------------------------------------------------

// Makes target a deep copy of source in the allocator. Every owned string is
// copied with the given string capacity (0: exactly as long as its text);
// strings that only refer to text stay references. A prohibited allocator
// logs and leaves the target unchanged. The source may live inside the
// target.
Value& CopyFrom(Value& target, const Value& source, Allocator& allocator,
                unsigned stringCapacity = 0);

// ---- Documents -----------------------------------------------------------

// New document of a kind: 1 false, 2 true, 3 empty object, 4 empty array,
// 5 empty string, 6 the number 0; any other value null. With a chunk
// capacity the document gets its own pool of that chunk size (callers that
// parse small texts use 1024).
DocumentPtr makeDocument(int type);
DocumentPtr makeDocument(int type, std::size_t chunkCapacity);

// New document parsed from the file, or null when the file cannot be opened.
// A file that does not parse gives a null document with HasParseError().
DocumentPtr readJsonFile(const char* path);

}  // namespace json

// Short names for the agent's code.
using JsonDocument = json::Document;
using JsonValue = json::Value;
using JsonAllocator = json::Allocator;

}  // namespace orv
