// A stand-in for the maker's update server: serves a folder over HTTP/1.0
// ("/plugins.json", plug-in files with their ".sig" signatures, device
// pictures) and, on request, misbehaves in the ways a real one can.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace update_server {

enum class Fault {
  none,
  not_found,       // 404
  empty_body,      // 200 with no body
  stall,           // the request read, then silence until the peer leaves
  close_mid_body,  // the full length announced, half the body sent, then closed
  endless_body,    // 200 with a body that never ends
  invalid_json,    // 200 with a body that is not JSON
  trickle,         // 200, then the body one byte every kTricklePause
};

// A trickle is slow but never silent for long: no idle bound ends it.
constexpr std::chrono::milliseconds kTricklePause{250};

// "not_found", "empty_body", ...; nothing for an unknown name.
std::optional<Fault> faultNamed(const std::string& name);

struct Site {
  std::string folder;                   // what is served
  std::map<std::string, Fault> faults;  // request path -> fault
};

// What one request gets: an answer to send, or a fault to act out.
struct Answer {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  Fault fault = Fault::none;
};

// The request handling, apart from the network: method and target in, answer out.
Answer answer(const Site& site, const std::string& method, const std::string& target);

// The server, on our HTTP kit: one thread, any number of connections.
class Server {
 public:
  explicit Server(Site site);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on address:port (port 0: any free one). False with a reason when
  // it cannot.
  bool start(const std::string& address, unsigned short port, std::string& error);
  unsigned short port() const;
  void stop();
  // How many requests for the path (query left out) have been read.
  unsigned requests(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace update_server
