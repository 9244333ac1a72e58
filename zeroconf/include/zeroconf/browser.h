// Browsing for DNS-SD services: the listener a user implements and the
// handle that keeps a browse running.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zeroconf {

// Implemented by the user of a browse. Both calls run on the client's poll
// thread; every pointer is valid only during the call. Owned through a
// shared pointer to the concrete type, hence no virtual destructor.
class browser_listener {
 public:
  // An announced instance resolved to its host, first IPv4 address, port
  // (host order) and TXT strings (raw bytes, record order). name is
  // unescaped.
  virtual void resolved(int interface_index, const char* name, const char* regtype,
                        const char* host, const char* ipv4, unsigned short port,
                        const std::vector<std::string>& txt) = 0;
  // An instance went away; the values are those of the browse reply.
  virtual void removed(int interface_index, const char* name, const char* regtype) = 0;

 protected:
  ~browser_listener() = default;
};

// A running browse; releasing the last pointer stops it. Resolutions
// already under way may still report afterwards.
class browser {
 public:
  explicit browser(boost::shared_ptr<browser_listener> listener) : listener_(std::move(listener)) {}
  virtual ~browser() = default;
  virtual void refresh() {}

 protected:
  boost::shared_ptr<browser_listener> listener_;
};

// The instance label of a DNS-SD full name without its escapes ("\." and
// "\\" and decimal "\DDD"); an empty string when an escape is malformed.
// RFC 6763 section 4.3: an instance name may hold any bytes, dots and
// backslashes included, so in a full name they travel escaped (the \DDD
// form is RFC 1035 section 5.1's).
std::string unescape_service_name(const std::string& escaped);

// Splits TXT record data into its strings: each a length byte and that
// many bytes (RFC 6763 section 6.1). False, with an empty list and a
// logged "Invalid TXT Record", when a length byte overruns the data.
bool parse_txt_record(std::vector<std::string>& txt, uint16_t length, const unsigned char* data);

}  // namespace zeroconf
