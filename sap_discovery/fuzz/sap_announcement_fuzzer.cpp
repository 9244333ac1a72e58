// libFuzzer target: one received datagram through everything the discovery
// thread does with it - SAP decoding, UTF-8 repair, SDP parsing and the
// Add message.
#include "DiscoverySap_plugin.h"
#include "rvlog/rvlog.h"
#include "sap/sap_packet.h"
#include "sdp/session_description.h"
#include "sdp/utf8.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
// Rejected attributes are logged; the system log is not what is tested here.
void drop(int, const char*, int, const char*) {}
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
  if (!description) __builtin_trap();
  const std::string text = compact_text(stream_payload(*description));
  if (text.empty()) __builtin_trap();
  description->to_string();
  return 0;
}
