// Reading members of JSON that comes from outside (action lists, device
// descriptions, stored documents) without throwing on a missing member or
// a member of another kind.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Keystrand {

// The member of that name, or null when `object` is not an object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

inline std::optional<std::string> stringMember(const nlohmann::json& object, const char* name) {
  const nlohmann::json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Whether `value` nests deeper than `limit` levels (a scalar is one level,
// an array of scalars two). Iterative: it is what guards the recursive JSON
// operations (text form, copies, comparison) from outside input.
inline bool nestsDeeperThan(const nlohmann::json& value, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> open{{&value, 1}};
  while (!open.empty()) {
    const auto [node, depth] = open.back();
    open.pop_back();
    if (depth > limit) return true;
    if (node->is_structured())
      for (const auto& child : *node) open.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace Keystrand
