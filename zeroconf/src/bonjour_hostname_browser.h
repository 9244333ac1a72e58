// Watching the IPv4 address of a host name.
#pragma once

#include "bonjour_client.h"

#include <string>

struct sockaddr;

namespace zeroconf {

class bonjour_hostname_browser : public hostname_browser {
 public:
  // Throws dns_sd_failure (a std::runtime_error) when DNSServiceGetAddrInfo
  // refuses.
  bonjour_hostname_browser(boost::shared_ptr<bonjour_client> client,
                           boost::shared_ptr<hostname_browser_listener> listener,
                           const std::string& hostname);
  ~bonjour_hostname_browser() override;

  class impl;

 private:
  boost::shared_ptr<impl> impl_;
};

class bonjour_hostname_browser::impl : public hostname_browser, public dns_service {
 public:
  impl(boost::shared_ptr<bonjour_client> client,
       boost::shared_ptr<hostname_browser_listener> listener, const std::string& hostname);

  static void GetAddrInfo_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                                DNSServiceErrorType error, const char* hostname,
                                const sockaddr* address, uint32_t ttl, void* context);

 private:
  void on_reply(DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                const char* hostname, const sockaddr* address);

  std::string filter_;
};

}  // namespace zeroconf
