#include "discovery_messages.h"

#include "sdp/attribute.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <typeinfo>

namespace {
using json = nlohmann::json;
}  // namespace

stream_fields read_stream_fields(const sdp::session_description& description) {
  stream_fields f;
  if (description.origin()) f.ip = description.origin()->address();
  f.name = description.session_name();
  f.destination_ip =
      description.connection() ? description.connection()->address_without_ttl() : "0.0.0.0";

  for (const auto& media : description.media_descriptions()) {
    if (!media || media->media_type() != "audio") continue;
    if (media->connection()) f.destination_ip = media->connection()->address_without_ttl();
    // A port that is not a number gives no member rather than a wrong one.
    f.destination_port = media->port_number();
    for (const auto& attribute : media->attributes()) {
      if (!attribute || !attribute->valid()) continue;
      const sdp::attribute& a = *attribute;
      const std::type_info& type = typeid(a);
      if (type == typeid(sdp::rtpmap_attribute)) {
        const auto& rtpmap = static_cast<const sdp::rtpmap_attribute&>(a);
        f.track_number = rtpmap.channel_count();
        f.encoding = rtpmap.encoding();
        f.sample_rate = rtpmap.clock_rate();
      } else if (type == typeid(sdp::AES67_ts_refclk_attribute)) {
        const auto& refclk = static_cast<const sdp::AES67_ts_refclk_attribute&>(a);
        sdp::write_gmid(refclk.GMID(), f.gmid_text);
        f.has_gmid = true;
        f.domain = refclk.domain();
      }
    }
    break;  // the first audio media only
  }
  return f;
}

namespace {

// A JSON string as the JSON library writes it: printable ASCII as it is,
// anything else (escapes, UTF-8, invalid bytes) through the library itself.
void append_string(std::string& out, std::string_view text) {
  bool plain = true;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

template <typename T>
void append_number(std::string& out, T n) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, written.ptr);
}

// A number member that is left out when there is no value; member is the
// separator and the quoted name with its colon.
template <typename T>
void append_optional(std::string& out, const char* member, const std::optional<T>& n) {
  if (!n) return;
  out += member;
  append_number(out, *n);
}

}  // namespace

std::string add_message(std::int32_t id, const stream_fields& f) {
  std::string out;
  out.reserve(256 + f.name.size() + 12u * f.track_number);
  out += R"({"Action":"Add","Id":)";
  append_number(out, id);
  out += R"(,"Payload":{"DestinationIp":)";
  append_string(out, f.destination_ip);
  append_optional(out, R"(,"DestinationPort":)", f.destination_port);
  out += R"(,"Domain":)";
  append_number(out, f.domain);
  out += R"(,"Encoding":)";
  append_string(out, f.encoding);
  out += R"(,"GMID":)";
  append_string(out, f.gmid());
  out += R"(,"Ip":)";
  append_string(out, f.ip);
  out += R"(,"Name":)";
  append_string(out, f.name);
  out += R"(,"Origin":"SAP")";
  append_optional(out, R"(,"SampleRate":)", f.sample_rate);
  out += R"(,"TrackNumber":)";
  append_number(out, f.track_number);
  out += R"(,"Tracks":[)";
  for (unsigned i = 0; i < f.track_number; ++i) {
    out += i == 0 ? R"("Track )" : R"(,"Track )";
    append_number(out, i);
    out += '"';
  }
  out += "]}}";
  return out;
}

std::string remove_message(std::int32_t id) {
  std::string out = R"({"Action":"Remove","Id":)";
  append_number(out, id);
  out += R"(,"Payload":{}})";
  return out;
}
