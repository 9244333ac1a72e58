// Raw HTTP exchanges for tests: the exact bytes go out, the whole answer comes
// back, so a server's handling of malformed or hostile requests can be shown.
#pragma once

#include <chrono>
#include <string>

namespace orv::testing {

struct RawReply {
  int status = 0;    // 0: no answer (refused, closed early or not HTTP)
  std::string head;  // status line and header lines, without the blank line
  std::string body;
};

// Sends request to address:port (IPv4 text), reads until the server closes
// or the time bound passes, and splits the answer at its blank line.
RawReply roundTrip(const std::string& address, int port, const std::string& request,
                   std::chrono::milliseconds bound = std::chrono::seconds(20));
inline RawReply roundTrip(int port, const std::string& request,
                          std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  return roundTrip("127.0.0.1", port, request, bound);
}

// What follows the head of a request or answer ("" without a blank line).
std::string bodyOf(const std::string& message);

}  // namespace orv::testing
