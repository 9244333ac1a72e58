// Watching the IPv4 address of a host name.
#pragma once

#include <boost/shared_ptr.hpp>

namespace zeroconf {

// Both calls run on the client's poll thread.
class hostname_browser_listener {
 public:
  virtual void resolved(int interface_index, const char* hostname, const char* ipv4) = 0;
  virtual void removed(int interface_index, const char* hostname) = 0;

 protected:
  ~hostname_browser_listener() = default;
};

// A running watch; releasing the last pointer ends it.
class hostname_browser {
 public:
  explicit hostname_browser(boost::shared_ptr<hostname_browser_listener> listener)
      : listener_(std::move(listener)) {}
  virtual ~hostname_browser() = default;

 protected:
  boost::shared_ptr<hostname_browser_listener> listener_;
};

}  // namespace zeroconf
