// Browsing with a resolve chain per announcement.
#pragma once

#include "bonjour_client.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace zeroconf {

// The public browser; all of the work is done by impl_. A constructor that throws reaches
// bonjour_client::start_browse, which records the dns_sd_failure code as the last error (0 for any
// other runtime_error) and returns an empty pointer.
class bonjour_browser : public browser {
 public:
  // Throws dns_sd_failure (a std::runtime_error) when DNSServiceBrowse refuses.
  bonjour_browser(boost::shared_ptr<bonjour_client> client,
                  boost::shared_ptr<browser_listener> listener, const std::string& name_filter,
                  const std::string& regtype, const std::string& domain, int interface_index,
                  bool reconfirm);
  ~bonjour_browser() override;
  void refresh() override;

  class impl;

 private:
  // Held by a shared pointer because dns_service::add_dns_service calls shared_from_this, and the
  // poll list keeps only a weak_ptr to it.
  boost::shared_ptr<impl> impl_;
};

// Both the browser and the polled operation. The poll thread reaches it only through a weak_ptr in
// poll_state::services, so it gets replies only while some shared pointer, such as impl_, keeps it
// alive.
class bonjour_browser::impl : public browser, public dns_service {
 public:
  impl(boost::shared_ptr<bonjour_client> client, boost::shared_ptr<browser_listener> listener,
       const std::string& name_filter, const std::string& regtype, const std::string& domain,
       int interface_index, bool reconfirm);

  // Static so that it can be handed to the C interface as a DNSServiceBrowse callback; context is
  // the pointer that was given to that call.
  static void browse_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                           DNSServiceErrorType error, const char* name, const char* regtype,
                           const char* domain, void* context);

 private:
  void on_reply(DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                const char* name, const char* regtype, const char* domain);

  std::string name_filter_;
  // Passed, together with reconfirm_, to every bonjour_resolver made by start_resolve.
  boost::shared_ptr<int> counter_;
  bool reconfirm_;
};

// One resolve chain: resolve, then the A-record query of the host.
class bonjour_resolver : public dns_service {
 public:
  bonjour_resolver(boost::shared_ptr<bonjour_client> client, const std::string& regtype,
                   boost::shared_ptr<browser_listener> listener, boost::shared_ptr<int> counter,
                   bool reconfirm);

  static void start_resolve(const boost::shared_ptr<bonjour_client>& client,
                            const boost::shared_ptr<browser_listener>& listener,
                            const boost::shared_ptr<int>& counter, bool reconfirm,
                            DNSServiceFlags flags, uint32_t interface_index, const char* name,
                            const char* regtype, const char* domain);

  static void resolve_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                            DNSServiceErrorType error, const char* fullname, const char* hosttarget,
                            uint16_t port, uint16_t txt_length, const unsigned char* txt,
                            void* context);
  static void qr_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                       DNSServiceErrorType error, const char* fullname, uint16_t rrtype,
                       uint16_t rrclass, uint16_t rdlen, const void* rdata, uint32_t ttl,
                       void* context);
  // Its signature fits dns_service::idle_callback_. The poll thread calls it with context() only
  // when context_ is non-null, and only on passes where poll found some descriptor ready. Even
  // then it reaches only the operations listed before the last ready one whose own descriptor was
  // not ready.
  static void leftover_query_timeout(void* context);

 private:
  friend struct resolver_context;
  void on_resolve(DNSServiceErrorType error, uint32_t interface_index, const char* fullname,
                  const char* hosttarget, uint16_t port, uint16_t txt_length,
                  const unsigned char* txt, struct resolver_context* context);
  void on_query(DNSServiceErrorType error, uint32_t interface_index, const char* fullname,
                uint16_t rrtype, uint16_t rrclass, uint16_t rdlen, const void* rdata,
                struct resolver_context* context);

  std::string regtype_;
  boost::shared_ptr<browser_listener> listener_;
  boost::shared_ptr<int> counter_;
  int snapshot_;
  bool reconfirm_;
  int interface_index_ = 0;
  std::string name_;
  std::string host_;
  uint16_t port_ = 0;
  std::vector<std::string> txt_;
};

// Owns one chain; deleting it ends the chain.
struct resolver_context {
  explicit resolver_context(boost::shared_ptr<bonjour_resolver> r) : resolver(std::move(r)) {}
  virtual ~resolver_context();
  // Not copyable, because each context is the one owner of its chain.
  resolver_context(const resolver_context&) = delete;
  resolver_context& operator=(const resolver_context&) = delete;

  // A steady_clock time never goes back, so an age taken from start cannot turn negative when the
  // wall clock is set.
  std::chrono::steady_clock::time_point start;
  bool pending = false;
  // Keeps the resolver alive for as long as this context exists.
  boost::shared_ptr<bonjour_resolver> resolver;
};

// How long (seconds) an unanswered chain may wait before the poll thread
// drops it; tests shorten it.
extern std::atomic<long> leftover_query_limit_s;

}  // namespace zeroconf
