// The engine's address list, as the engine defines it: the discovery plug-in
// skips announcements whose origin address is a key. The engine owns and
// fills it; the plug-in only asks IP_isIn. std::mutex has the same layout as
// the engine's mutex (both wrap one pthread mutex).
#pragma once

#include <map>
#include <mutex>
#include <string>

struct InterLayerExchange {
  std::mutex mutex;
  std::map<std::string, bool> addresses;  // IPv4 dotted text -> flag (not read)

  bool IP_isIn(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex);
    return addresses.find(ip) != addresses.end();
  }
};
