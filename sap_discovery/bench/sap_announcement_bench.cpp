// Announcements per second through what the discovery thread does with one:
// SAP decoding, UTF-8 repair, SDP parsing and the Add message.
//
//   build/release/sap_discovery/bench/sap_announcement_bench
#include "DiscoverySap_plugin.h"
#include "sap/sap_packet.h"
#include "sdp/session_description.h"
#include "sdp/utf8.h"

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

namespace {

// A single 8-channel L24 stream at 48 kHz with 1 ms packets, with c= lines at both session and
// media level.
const std::string kAes67 =
    "v=0\r\n"
    "o=- 1311738121 1311738121 IN IP4 192.168.1.10\r\n"
    "s=Stage left 1-2\r\n"
    "c=IN IP4 239.69.1.2/32\r\n"
    "t=0 0\r\n"
    "a=clock-domain:PTPv2 0\r\n"
    "m=audio 5004 RTP/AVP 98\r\n"
    "c=IN IP4 239.69.1.2/32\r\n"
    "a=rtpmap:98 L24/48000/8\r\n"
    "a=recvonly\r\n"
    "a=ptime:1\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\n"
    "a=mediaclk:direct=0\r\n";

std::string datagram(const std::string& sdp) {
  std::ostringstream out;
  out << sap::packet(0x1234, "192.168.1.10", "application/sdp", sdp);
  return out.str();
}

// The DiscoverySap instance is built once, outside the timed loop. Each pass decodes the datagram,
// repairs a fresh copy of the payload, parses it and builds the Add message, so every iteration
// repeats the same work.
void handle(benchmark::State& state, const std::string& data) {
  DiscoverySap discovery(R"({"StartId": 0})");
  for (auto _ : state) {
    const sap::packet p = sap::decode(data.data(), data.size());
    std::string sdp = p.payload_data();
    tools::UTF8::check_and_repair(sdp);
    const auto description = sdp::session_description::parse(sdp);
    auto message = discovery.report_added(*description);
    // Stops the compiler from discarding the unused message.
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
  // kIsRate divides the iteration count by elapsed time, giving announcements per second.
  state.counters["announcements/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Aes67Announcement(benchmark::State& state) { handle(state, datagram(kAes67)); }
BENCHMARK(BM_Aes67Announcement);

// The same stream with a name that needs repair.
void BM_Aes67AnnouncementWithRepair(benchmark::State& state) {
  std::string sdp = kAes67;
  // A lone 0xE9 byte followed by "g" is not a valid UTF-8 sequence, so repair has work on every
  // pass.
  sdp.replace(sdp.find("Stage"), 5, "St\xE9ge");
  handle(state, datagram(sdp));
}
BENCHMARK(BM_Aes67AnnouncementWithRepair);

}  // namespace

BENCHMARK_MAIN();
