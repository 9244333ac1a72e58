// The bounds of the agent's "config.json". The agent and the engine read the
// same file, and must agree on what they take from it: a file or a
// credential beyond a bound is refused by both, which then run on their
// defaults.
#pragma once

#include <cstddef>

namespace orv::settings_file {

// Far more than a settings file holds; a larger one is not read.
constexpr std::size_t kMaxBytes = 4u << 20;

// Longest "server"/"credential", in bytes as the file holds it. Sent as HTTP
// Basic (base64, 4 bytes for every 3), it must leave room in the engine
// server's 8 KiB request head for the rest of a request.
constexpr std::size_t kMaxCredentialBytes = 4096;

}  // namespace orv::settings_file
