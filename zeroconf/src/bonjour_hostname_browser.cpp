/*
 * Resolves a host name to IPv4 addresses with DNSServiceGetAddrInfo and reports each added or
 * removed address to a hostname_browser_listener. The outer object builds an impl, which starts
 * the query in its constructor and is then put on the client's poll list. The poll thread calls
 * GetAddrInfo_reply, which forwards to on_reply and turns any exception into a flag that the poll
 * thread reads through take_reply_exception.
 */
#include "bonjour_hostname_browser.h"

#include "rvlog/rvlog.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/make_shared.hpp>

#include <cstdio>
#include <stdexcept>

namespace zeroconf {

bonjour_hostname_browser::bonjour_hostname_browser(
    boost::shared_ptr<bonjour_client> client, boost::shared_ptr<hostname_browser_listener> listener,
    const std::string& hostname)
    : hostname_browser(listener) {
  // impl must be owned by a shared pointer before add_dns_service, which calls shared_from_this.
  // If the constructor throws, nothing is added.
  impl_ = boost::make_shared<impl>(std::move(client), std::move(listener), hostname);
  impl_->add_dns_service();
}

bonjour_hostname_browser::~bonjour_hostname_browser() {
  // Removing first releases the reference. A reply already in progress finishes on a live impl,
  // because the poll thread holds its own shared pointer to impl while it processes.
  impl_->remove_dns_service();
  impl_.reset();
}

bonjour_hostname_browser::impl::impl(boost::shared_ptr<bonjour_client> client,
                                     boost::shared_ptr<hostname_browser_listener> listener,
                                     const std::string& hostname)
    : hostname_browser(std::move(listener)), dns_service(std::move(client)), filter_(hostname) {
  // Only IPv4 is asked for, which matches the AF_INET formatting in on_reply.
  const DNSServiceErrorType err = DNSServiceGetAddrInfo(
      &sd_ref_, kDNSServiceFlagsReturnIntermediates,
      static_cast<uint32_t>(client_->interface_index()), kDNSServiceProtocol_IPv4, hostname.c_str(),
      &impl::GetAddrInfo_reply, this);
  if (err != kDNSServiceErr_NoError) {
    // Cleared because the base destructor still runs after this throw, and its release_sd_ref must
    // not deallocate a reference that the failed call never gave.
    sd_ref_ = nullptr;
    throw dns_sd_failure("DNSServiceGetAddrInfo() failed (" + std::to_string(err) + ").", err);
  }
}

void bonjour_hostname_browser::impl::GetAddrInfo_reply(
    DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
    const char* hostname, const sockaddr* address, uint32_t, void* context) {
  auto* self = static_cast<impl*>(context);
  // No exception may cross the C callback, so it becomes a flag that the poll thread logs.
  try {
    self->on_reply(flags, interface_index, error, hostname, address);
  } catch (...) {
    self->note_reply_exception();
  }
}

void bonjour_hostname_browser::impl::on_reply(DNSServiceFlags flags, uint32_t interface_index,
                                              DNSServiceErrorType error, const char* hostname,
                                              const sockaddr* address) {
  if (error != kDNSServiceErr_NoError) {
    log4c_log__("zeroconf_category", RV_LOG_ERROR, RV_FILE_NAME, __LINE__, "errorCode = %d\n",
                error);
    // Errors are logged and dropped, and the listener is not told.
    return;
  }
  const std::string host = hostname ? hostname : "";
  // An empty filter accepts any host name.
  if (!filter_.empty() && host != filter_) return;
  const int index = static_cast<int>(interface_index);
  if (flags & kDNSServiceFlagsAdd) {
    char ipv4[16] = "";
    if (address && address->sa_family == AF_INET) {
      const auto* b = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
      std::snprintf(ipv4, sizeof ipv4, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    }
    RV_LOG(RV_LOG_DEBUG, "[%p] Hostname Resolved %s -> %s\n", static_cast<void*>(listener_.get()),
           host.c_str(), ipv4);
    listener_->resolved(index, host.c_str(), ipv4);
  } else {
    RV_LOG(RV_LOG_DEBUG, "[%p] Hostname Rmv %s\n", static_cast<void*>(listener_.get()),
           host.c_str());
    listener_->removed(index, host.c_str());
  }
}

}  // namespace zeroconf
