// A loopback HTTP server that records each request whole, byte for byte, and
// answers every one with the reply it is given; for clients whose request
// bytes are what a test checks. Throws when it cannot listen.
#pragma once

#include "orv/testing/loopback_listener.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::testing {

class RecordingServer {
 public:
  explicit RecordingServer(std::string reply);
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  unsigned short port() const { return listener_.port(); }
  std::string address() const { return listener_.address(); }
  std::vector<std::string> requests();

 private:
  void serve();

  std::string reply_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A whole "200 OK" answer carrying a JSON body.
std::string okJsonReply(const std::string& body);

}  // namespace orv::testing
