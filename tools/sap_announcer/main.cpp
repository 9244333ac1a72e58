// sap_announcer: sends SAP announcements (or a deletion) of one SDP file to
// the SAP group, from a given source address, with a given message id.
//
//   sap_announcer --sdp FILE --source ADDR [--id N] [--delete]
//                 [--count N] [--interval-ms MS] [--group ADDR] [--port N] [--ttl N]
//
// --source is the originating source written into the SAP header; it must be
// an address of this host, whose interface then carries the datagrams.
// Without --id the id is the hash of the SDP text. Re-announcing is sending
// again (--count, or another run), with the same or a changed SDP file.
#include "sap/sap_packet.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

struct options {
  std::string sdp_file;
  std::string source;
  long id = -1;
  bool deletion = false;
  long count = 1;
  long interval_ms = 1000;
  std::string group = "239.255.255.255";
  long port = 9875;
  long ttl = 1;
};

int usage() {
  std::cerr << "usage: sap_announcer --sdp FILE --source ADDR [--id N] [--delete]\n"
               "                     [--count N] [--interval-ms MS] [--group ADDR]"
               " [--port N] [--ttl N]\n";
  return 2;
}

bool number(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || end == text || value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--delete") {
      o.deletion = true;
    } else if (arg == "--sdp" && has_value) {
      o.sdp_file = argv[++i];
    } else if (arg == "--source" && has_value) {
      o.source = argv[++i];
    } else if (arg == "--group" && has_value) {
      o.group = argv[++i];
    } else if (arg == "--id" && has_value) {
      if (!number(argv[++i], 0, 65535, o.id)) return usage();
    } else if (arg == "--count" && has_value) {
      if (!number(argv[++i], 1, 1000000, o.count)) return usage();
    } else if (arg == "--interval-ms" && has_value) {
      if (!number(argv[++i], 0, 3600000, o.interval_ms)) return usage();
    } else if (arg == "--port" && has_value) {
      if (!number(argv[++i], 1, 65535, o.port)) return usage();
    } else if (arg == "--ttl" && has_value) {
      if (!number(argv[++i], 0, 255, o.ttl)) return usage();
    } else {
      return usage();
    }
  }
  if (o.sdp_file.empty() || o.source.empty()) return usage();

  try {
    std::ifstream file(o.sdp_file, std::ios::binary);
    if (!file) {
      std::cerr << "sap_announcer: cannot read " << o.sdp_file << "\n";
      return 1;
    }
    std::stringstream content;
    content << file.rdbuf();
    const std::string sdp = content.str();
    const auto id = static_cast<std::uint16_t>(o.id >= 0 ? o.id : sap::packet::make_hash(sdp));

    const sap::packet packet(id, o.source, "application/sdp", sdp,
                             o.deletion ? sap::packet::deletion : sap::packet::announcement);
    std::ostringstream wire;
    wire << packet;
    const std::string datagram = wire.str();

    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::udp::socket socket(io, ip::udp::v4());
    const auto source = ip::make_address_v4(o.source);
    socket.set_option(ip::multicast::outbound_interface(source));
    socket.set_option(ip::multicast::hops(static_cast<int>(o.ttl)));
    socket.bind(ip::udp::endpoint(source, 0));
    const ip::udp::endpoint to(ip::make_address_v4(o.group), static_cast<unsigned short>(o.port));

    for (long n = 0; n < o.count; ++n) {
      if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.interval_ms));
      socket.send_to(boost::asio::buffer(datagram), to);
    }
    std::printf("sap_announcer: sent %ld %s of %zu bytes, id %u, source %s\n", o.count,
                o.deletion ? "deletion(s)" : "announcement(s)", datagram.size(),
                static_cast<unsigned>(id), o.source.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "sap_announcer: " << e.what() << "\n";
    return 1;
  }
}
