// A TCP socket listening on a free port of 127.0.0.1, for tests that need a
// peer that accepts (or, with a full queue, does not) and for servers of
// their own. Closed when the object goes, also after a failed assertion.
#pragma once

#include <string>

namespace orv::testing {

class LoopbackListener {
 public:
  // Throws std::runtime_error naming the call that failed (socket, bind,
  // listen) and why; nothing stays open then.
  explicit LoopbackListener(int backlog = 4);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  unsigned short port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Wakes a thread blocked in accept on this socket; later accepts fail.
  void shutdown();

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A loopback port on which nothing listens (the port of a listener that has
// gone).
unsigned short closedLoopbackPort();

}  // namespace orv::testing
