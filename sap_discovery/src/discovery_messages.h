// The engine's Add and Remove messages of the discovery plug-in, written
// directly in their compact form (members in byte order), as a JSON library
// would write them.
#pragma once

#include "sdp/session_description.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What an Add message says of a session description, as views into the
// description (which must outlive them).
struct stream_fields {
  std::string_view ip;
  std::string_view name;
  std::string_view destination_ip;
  std::optional<std::uint32_t> destination_port;  // no audio media, or not a number
  std::string_view encoding;
  std::uint16_t track_number = 0;
  std::optional<std::uint32_t> sample_rate = 0;  // empty: the clock rate is not a number
  std::uint32_t domain = 0;
  bool has_gmid = false;
  char gmid_text[24] = {};

  // Empty when the audio media had no valid ts-refclk.
  std::string_view gmid() const { return has_gmid ? std::string_view(gmid_text, 23) : ""; }
};

stream_fields read_stream_fields(const sdp::session_description& description);

std::string add_message(std::int32_t id, const stream_fields& fields);
std::string remove_message(std::int32_t id);
