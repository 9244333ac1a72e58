// libFuzzer target: one received datagram through everything the discovery
// thread does with it - SAP decoding, UTF-8 repair, SDP parsing and the
// Add message - and the Add message checked against a reference: the same
// fields written by the JSON library must give the same bytes.
#include "discovery_messages.h"
#include "rvlog/rvlog.h"
#include "sap/sap_packet.h"
#include "sdp/session_description.h"
#include "sdp/utf8.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using json = nlohmann::json;

// Rejected attributes are logged; the system log is not what is tested here.
void drop(int, const char*, int, const char*) {}

// The Add message as the JSON library writes it (members in byte order).
std::string reference_add_message(std::int32_t id, const stream_fields& f) {
  json payload = json::object();
  payload["Origin"] = "SAP";
  payload["Ip"] = std::string(f.ip);
  payload["Name"] = std::string(f.name);
  payload["DestinationIp"] = std::string(f.destination_ip);
  if (f.destination_port) payload["DestinationPort"] = *f.destination_port;
  payload["Encoding"] = std::string(f.encoding);
  payload["TrackNumber"] = f.track_number;
  payload["GMID"] = std::string(f.gmid());
  payload["Domain"] = f.domain;
  if (f.sample_rate) payload["SampleRate"] = *f.sample_rate;
  json tracks = json::array();
  for (unsigned i = 0; i < f.track_number; ++i) tracks.push_back("Track " + std::to_string(i));
  payload["Tracks"] = tracks;
  const json message = {{"Action", "Add"}, {"Id", id}, {"Payload", payload}};
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rv_log_set_callback__(&drop);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const sap::packet packet = sap::decode(reinterpret_cast<const char*>(data), size);
  std::string sdp = packet.payload_data();
  tools::UTF8::check_and_repair(sdp);
  if (!tools::UTF8::is_valid(sdp)) __builtin_trap();
  const auto description = sdp::session_description::parse(sdp);
  // Ids of either sign.
  const auto id = static_cast<std::int32_t>(static_cast<std::uint32_t>(size) * 2654435761u);
  const stream_fields fields = read_stream_fields(*description);
  const std::string text = add_message(id, fields);
  if (text != reference_add_message(id, fields)) __builtin_trap();
  // What the engine reads back is the whole message.
  if (json::parse(text, nullptr, false).is_discarded()) __builtin_trap();
  if (remove_message(id) !=
      json({{"Action", "Remove"}, {"Id", id}, {"Payload", json::object()}}).dump())
    __builtin_trap();
  description->to_string();
  return 0;
}
