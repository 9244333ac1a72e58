// Must come before any RapidJSON header in every translation unit of the
// agent: it decides what RapidJSON's internal checks do.
//
// Our access layer checks the kind of a value before it calls into RapidJSON,
// so RapidJSON's own checks never fire from it. Should a direct RapidJSON call
// still trip one, it is written to the system log and the program carries on:
// the agent must never end because a document had an unexpected shape.
#pragma once

#if defined(RAPIDJSON_RAPIDJSON_H_) && !defined(ORV_JSON_CONFIG_H_)
#error "orv/json/config.h must be included before any RapidJSON header"
#endif
#define ORV_JSON_CONFIG_H_ 1

namespace orv {
namespace json {
namespace detail {
// Logs "rapidJson: assertion failed: <condition> (<file>:<line>)".
void assertionFailed(const char* condition, const char* file, int line) noexcept;
}  // namespace detail
}  // namespace json
}  // namespace orv

#define RAPIDJSON_ASSERT(x) \
  ((x) ? static_cast<void>(0) : ::orv::json::detail::assertionFailed(#x, __FILE__, __LINE__))

#include <rapidjson/rapidjson.h>
