// The SAP pipeline (decode, UTF-8 repair, SDP parse, Add message) against
// GStreamer's SDP parser doing the same work (the same fields read, the same
// JSON written with snprintf), on the same announcements in the same run.
// Prints, per shape, our rate divided by GStreamer's. Built in build/bench
// as sap_discovery/README.md shows; from the root:
//
//   build/bench/sap_discovery/bench/sap_pipeline_bench
#include "DiscoverySap_plugin.h"
#include "real_world_sdps.h"
#include "rvlog/rvlog.h"
#include "sap/sap_packet.h"
#include "sdp/session_description.h"
#include "sdp/utf8.h"

#include <benchmark/benchmark.h>
#include <gst/sdp/sdp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const std::vector<sap_bench::announcement>& announcements() {
  static const auto all = sap_bench::real_world_announcements();
  return all;
}

void ours(benchmark::State& state, const std::string& data) {
  DiscoverySap discovery(R"({"StartId": 0})");
  for (auto _ : state) {
    const sap::packet p = sap::decode(data.data(), data.size());
    std::string sdp = p.payload_data();
    tools::UTF8::check_and_repair(sdp);
    const auto description = sdp::session_description::parse(sdp);
    auto message = discovery.report_added(*description);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}

// --- the peer ---------------------------------------------------------------

void escape_into(std::string& out, const char* text) {
  for (const char* c = text; c && *c; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    if (u == '"' || u == '\\') {
      out += '\\';
      out += *c;
    } else if (u < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
      out += buffer;
    } else {
      out += *c;
    }
  }
}

std::string without_ttl(const char* address) {
  const char* slash = std::strchr(address, '/');
  return slash ? std::string(address, slash) : std::string(address);
}

std::string gstreamer(const std::string& data, int id) {
  // The SAP header: flags, auth length, hash, source, auth data, payload type.
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t offset = 4 + ((d[0] & 0x10) ? 16 : 4) + 4u * d[1];
  const void* nul = std::memchr(d + offset, 0, data.size() - offset);
  if (!nul) return {};
  offset = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - d) + 1;

  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  gst_sdp_message_parse_buffer(d + offset, static_cast<guint>(data.size() - offset), msg);

  const GstSDPOrigin* origin = gst_sdp_message_get_origin(msg);
  const char* name = gst_sdp_message_get_session_name(msg);
  const GstSDPConnection* connection = gst_sdp_message_get_connection(msg);
  std::string destination =
      connection && connection->address ? without_ttl(connection->address) : "0.0.0.0";
  bool audio = false;
  unsigned port = 0, rate = 0, channels = 0, domain = 0;
  char encoding[32] = "";
  char gmid[24] = "";
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(msg, i);
    if (std::strcmp(gst_sdp_media_get_media(media), "audio") != 0) continue;
    audio = true;
    port = gst_sdp_media_get_port(media);
    if (gst_sdp_media_connections_len(media) > 0) {
      destination = without_ttl(gst_sdp_media_get_connection(media, 0)->address);
    }
    for (guint j = 0; j < gst_sdp_media_attributes_len(media); ++j) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, j);
      if (!a->value) continue;
      if (std::strcmp(a->key, "rtpmap") == 0) {
        char e[32];
        unsigned r = 0, c = 1;
        if (std::sscanf(a->value, "%*u %31[^/]/%u/%u", e, &r, &c) >= 2) {
          std::strcpy(encoding, e);
          rate = r;
          channels = c;
        }
      } else if (std::strcmp(a->key, "ts-refclk") == 0) {
        unsigned b[8], dom = 0;
        if (std::sscanf(a->value, "ptp=IEEE1588-2008:%2x-%2x-%2x-%2x-%2x-%2x-%2x-%2x:%u", &b[0],
                        &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &dom) == 9) {
          std::snprintf(gmid, sizeof gmid, "%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X", b[0], b[1],
                        b[2], b[3], b[4], b[5], b[6], b[7]);
          domain = dom;
        }
      }
    }
    break;
  }

  std::string out;
  out.reserve(512);
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, R"({"Action":"Add","Id":%d,"Payload":{"DestinationIp":")",
                id);
  out += buffer;
  out += destination;
  if (audio) {
    std::snprintf(buffer, sizeof buffer, R"(","DestinationPort":%u,"Domain":%u,"Encoding":")", port,
                  domain);
  } else {
    std::snprintf(buffer, sizeof buffer, R"(","Domain":%u,"Encoding":")", domain);
  }
  out += buffer;
  escape_into(out, encoding);
  out += R"(","GMID":")";
  out += gmid;
  out += R"(","Ip":")";
  escape_into(out, origin ? origin->addr : "");
  out += R"(","Name":")";
  escape_into(out, name);
  std::snprintf(buffer, sizeof buffer, R"(","Origin":"SAP","SampleRate":%u,"TrackNumber":%u,)",
                rate, channels);
  out += buffer;
  out += R"("Tracks":[)";
  for (unsigned i = 0; i < channels; ++i) {
    std::snprintf(buffer, sizeof buffer, i ? R"(,"Track %u")" : R"("Track %u")", i);
    out += buffer;
  }
  out += "]}}";
  gst_sdp_message_free(msg);
  return out;
}

void peer(benchmark::State& state, const std::string& data) {
  for (auto _ : state) {
    auto message = gstreamer(data, 0);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}

// Collects each run's rate and prints our rate over the peer's per shape.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // The median of the repetitions: other work on the machine comes and goes.
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) rates_[run.run_name.function_name] = items->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nannouncements per second, ours / GStreamer's (same run):\n");
    double product = 1;
    int n = 0;
    for (const auto& a : announcements()) {
      const double mine = rates_[std::string("ours/") + a.what];
      const double theirs = rates_[std::string("gstreamer/") + a.what];
      if (mine <= 0 || theirs <= 0) continue;
      std::printf("  %-22s %.2f\n", a.what, mine / theirs);
      product *= mine / theirs;
      ++n;
    }
    if (n > 0) std::printf("  %-22s %.2f\n", "geometric mean", std::pow(product, 1.0 / n));
  }

 private:
  std::map<std::string, double> rates_;
};

// Rejected attributes are still formatted; the system log's own cost is
// left out, as GStreamer logs nothing.
void drop(int, const char*, int, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  rv_log_set_callback__(&drop);
  for (const auto& a : announcements()) {
    benchmark::RegisterBenchmark((std::string("ours/") + a.what).c_str(), ours, a.datagram)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark((std::string("gstreamer/") + a.what).c_str(), peer, a.datagram)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
