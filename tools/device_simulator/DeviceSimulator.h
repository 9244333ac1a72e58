// A small HTTP server standing in for a RAVENNA device's web server: it
// serves "/config.htm", "/statistic.htm" and "/sessions.htm" as header lines
// from a scenario, applies the header lines of "/save.htm", "/connect.htm"
// and "/connectsap.htm" to its state, and can be told to misbehave.
// Runs its own I/O thread; every member may be called from any thread.
#pragma once

#include "Scenario.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

enum class Fault {
  None,           // answer as a device does
  Refuse,         // listening socket closed: connects are refused (all pages only)
  Hangup,         // read the request, close without a word
  Stall,          // read the request, never answer
  NotFound,       // "HTTP/1.0 404 Not Found"
  Garbage,        // bytes that are not HTTP, no line end, then close
  EndlessHeader,  // status 200, then header lines without end
};

// Parses "none", "refuse", "hangup", "stall", "404", "garbage", "endless";
// empty optional for anything else.
std::optional<Fault> faultFromName(const std::string& name);

struct ReceivedRequest {
  std::string method;
  std::string page;         // the path without a query
  std::string requestLine;  // without CR LF
  HeaderLines headers;      // every header line, in order, values as sent
  std::string raw;          // the whole request head as received
  // When the whole request was in.
  std::chrono::steady_clock::time_point received;
};

class DeviceSimulator {
 public:
  // Listens on address:port (0 picks a free port) and starts serving.
  explicit DeviceSimulator(Scenario scenario, unsigned short port = 0,
                           const std::string& address = "127.0.0.1");
  ~DeviceSimulator();
  DeviceSimulator(const DeviceSimulator&) = delete;
  DeviceSimulator& operator=(const DeviceSimulator&) = delete;

  unsigned short port() const;
  std::string address() const;

  void setFault(Fault fault);                           // every page
  void setFault(const std::string& page, Fault fault);  // one page
  // One page, once `served` more of its requests have been answered as usual
  // (not for Fault::Refuse, which acts on the connection).
  void setFault(const std::string& page, Fault fault, std::size_t served);
  // Answers `page` with exactly these bytes, then closes.
  void setRawAnswer(const std::string& page, const std::string& bytes);
  void clearFaults();

  // The current state (pages with the values applied by writes).
  Scenario state() const;
  std::optional<std::string> value(const std::string& page, const std::string& name) const;
  void setValue(const std::string& page, const std::string& name, const std::string& value);
  void setConnectStatus(std::vector<int> codes, unsigned long long error = 0);

  std::vector<ReceivedRequest> requests() const;
  void clearRequests();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace devsim
