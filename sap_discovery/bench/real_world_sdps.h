// Announcements in the shapes that AES67 and RAVENNA senders of several
// makers put on the wire, for the benchmarks: each is one SAP datagram.
#pragma once

#include "sap/sap_packet.h"

#include <sstream>
#include <string>
#include <vector>

namespace sap_bench {

// what names the case; datagram holds the whole serialised SAP packet.
struct announcement {
  const char* what;
  std::string datagram;
};

inline std::string datagram(const std::string& sdp) {
  std::ostringstream out;
  out << sap::packet(0x1234, "192.168.1.10", "application/sdp", sdp);
  return out.str();
}

// Each call builds five variants. The first is a single 8-channel L24 stream with session and
// media c= lines. The second has no clock-domain, an i= channel list and a nonzero mediaclk
// offset. The third is 8 channels with TTL 15 and extra sync-time, framecount, palign and
// midi-pre2 attributes. The fourth has two 64-channel media sections of 0.125 ms packets, grouped
// by a=group:DUP, each with its own c= and source-filter and no session-level c=. The last is
// 2-channel L16 whose ts-refclk clock identity holds the non-hexadecimal "G".
inline std::vector<announcement> real_world_announcements() {
  return {
      {"aes67_generic", datagram("v=0\r\n"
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
                                 "a=mediaclk:direct=0\r\n")},
      {"dante_aes67", datagram("v=0\r\n"
                               "o=- 1423986 1423988 IN IP4 169.254.98.63\r\n"
                               "s=AOIP44-serial-1614 : 2\r\n"
                               "c=IN IP4 239.65.125.63/32\r\n"
                               "t=0 0\r\n"
                               "a=keywds:Dante\r\n"
                               "m=audio 5004 RTP/AVP 97\r\n"
                               "i=2 channels: TxChan 0, TxChan 1\r\n"
                               "a=recvonly\r\n"
                               "a=rtpmap:97 L24/48000/2\r\n"
                               "a=ptime:1\r\n"
                               "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-51-9E-F7:0\r\n"
                               "a=mediaclk:direct=4192050614\r\n")},
      {"ravenna_8ch", datagram("v=0\r\n"
                               "o=- 1 0 IN IP4 192.168.0.20\r\n"
                               "s=ANUBIS_610120_1\r\n"
                               "c=IN IP4 239.1.20.1/15\r\n"
                               "t=0 0\r\n"
                               "a=clock-domain:PTPv2 0\r\n"
                               "m=audio 5004 RTP/AVP 98\r\n"
                               "c=IN IP4 239.1.20.1/15\r\n"
                               "a=rtpmap:98 L24/48000/8\r\n"
                               "a=sync-time:0\r\n"
                               "a=framecount:48\r\n"
                               "a=palign:0\r\n"
                               "a=ptime:1\r\n"
                               "a=ts-refclk:ptp=IEEE1588-2008:00-0B-72-FF-FE-07-DC-FC:0\r\n"
                               "a=mediaclk:direct=0\r\n"
                               "a=recvonly\r\n"
                               "a=midi-pre2:50040 0,0;0,1\r\n")},
      {"redundant_two_media",
       datagram("v=0\r\n"
                "o=- 3746718530 3746718530 IN IP4 10.10.1.21\r\n"
                "s=MADI 1-64 redundant\r\n"
                "t=0 0\r\n"
                "a=group:DUP primary secondary\r\n"
                "m=audio 5004 RTP/AVP 96\r\n"
                "c=IN IP4 239.10.1.21/32\r\n"
                "a=source-filter: incl IN IP4 239.10.1.21 10.10.1.21\r\n"
                "a=rtpmap:96 L24/48000/64\r\n"
                "a=ptime:0.125\r\n"
                "a=maxptime:0.250\r\n"
                "a=ts-refclk:ptp=IEEE1588-2008:AC-DE-48-FF-FE-23-45-67:127\r\n"
                "a=mediaclk:direct=1983425063\r\n"
                "a=mid:primary\r\n"
                "m=audio 5004 RTP/AVP 96\r\n"
                "c=IN IP4 239.20.1.21/32\r\n"
                "a=source-filter: incl IN IP4 239.20.1.21 10.20.1.21\r\n"
                "a=rtpmap:96 L24/48000/64\r\n"
                "a=ptime:0.125\r\n"
                "a=ts-refclk:ptp=IEEE1588-2008:AC-DE-48-FF-FE-23-45-67:127\r\n"
                "a=mediaclk:direct=1983425063\r\n"
                "a=mid:secondary\r\n")},
      {"malformed_gmid", datagram("v=0\r\n"
                                  "o=- 5 5 IN IP4 192.168.2.31\r\n"
                                  "s=Foyer PA\r\n"
                                  "c=IN IP4 239.69.2.31/32\r\n"
                                  "t=0 0\r\n"
                                  "m=audio 5004 RTP/AVP 96\r\n"
                                  "a=rtpmap:96 L16/48000/2\r\n"
                                  "a=ptime:1\r\n"
                                  "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-1G-34-56:0\r\n"
                                  "a=mediaclk:direct=0\r\n")},
  };
}

}  // namespace sap_bench
