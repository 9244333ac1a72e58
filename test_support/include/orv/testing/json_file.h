// A JSON file a test reads back (a saved configuration), for tests that have
// nlohmann-json.
#pragma once

#include "orv/testing/files.h"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace orv::testing {

// The file's JSON; a discarded value when it is missing or no JSON.
inline nlohmann::json readJsonFile(const std::filesystem::path& file) {
  return nlohmann::json::parse(readFile(file), nullptr, false);
}

}  // namespace orv::testing
