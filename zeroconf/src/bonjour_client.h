// The client's implementation, its poll thread and the base of every
// running DNS-SD operation.
#pragma once

#include "zeroconf/client.h"

#include <dns_sd.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace zeroconf {

// A DNS-SD call that refused while an operation was set up, with its
// kDNSServiceErr_... code, which the client keeps for the caller
// (last_error in zeroconf/daemon.h).
class dns_sd_failure : public std::runtime_error {
 public:
  dns_sd_failure(const std::string& what, DNSServiceErrorType code)
      : std::runtime_error(what), code_(code) {}
  DNSServiceErrorType code() const { return code_; }

 private:
  DNSServiceErrorType code_;
};

// Sets what last_error() answers on this thread.
void set_last_error(int error);

class dns_service;

// What the poll thread works on. It lives apart from the client so that a
// client destroyed on its own poll thread leaves nothing the loop still uses.
struct poll_state {
  std::atomic<bool> stop{false};
  std::recursive_mutex mutex;                        // guards services
  std::list<boost::weak_ptr<dns_service>> services;  // in the order added
};

class bonjour_client : public client {
 public:
  explicit bonjour_client(int interface_index);
  ~bonjour_client() override;

  boost::shared_ptr<browser> browse(const std::string& name_filter, const std::string& type,
                                    const std::string& subtype,
                                    const boost::shared_ptr<browser_listener>& listener,
                                    bool reconfirm) override;
  boost::shared_ptr<browser> browse(const std::string& name_filter, const std::string& type,
                                    const std::string& domain, const std::string& subtype,
                                    const boost::shared_ptr<browser_listener>& listener,
                                    bool reconfirm) override;
  boost::shared_ptr<hostname_browser> browse_hostname(
      const std::string& hostname,
      const boost::shared_ptr<hostname_browser_listener>& listener) override;
  boost::shared_ptr<service> register_service(const std::string& name, const std::string& type,
                                              unsigned short port,
                                              const std::vector<std::string>& subtypes,
                                              const std::vector<std::string>& txt,
                                              const service::state_callback& callback) override;

  const std::shared_ptr<poll_state>& state() const { return state_; }
  boost::shared_ptr<bonjour_client> self();

 private:
  boost::shared_ptr<browser> start_browse(const std::string& name_filter, const std::string& type,
                                          const std::string& domain, const std::string& subtype,
                                          const boost::shared_ptr<browser_listener>& listener,
                                          bool reconfirm, int interface_index);

  std::shared_ptr<poll_state> state_;
  std::shared_ptr<std::thread> poll_thread_;
};

void poll_thread_main(std::shared_ptr<poll_state> state);

// Base of every running operation; always owned by a shared pointer.
class dns_service : public boost::enable_shared_from_this<dns_service> {
 public:
  explicit dns_service(boost::shared_ptr<bonjour_client> client);
  virtual ~dns_service();
  dns_service(const dns_service&) = delete;
  dns_service& operator=(const dns_service&) = delete;

  // Puts this operation on its client's poll list.
  virtual void add_dns_service();
  // Takes it off the list and deallocates its reference.
  void remove_dns_service();

  // For the poll thread. The reference is read under ref_mutex_, so a
  // reference deallocated by another thread is never used.
  int sock_fd(DNSServiceRef* ref);
  // Processes one reply when the descriptor is readable now; false when
  // there was nothing to process.
  bool process_result(DNSServiceErrorType& result);
  // True once, when a reply function of this operation failed with an
  // exception (caught before it could cross the C interface).
  bool take_reply_exception();

  void* context() const { return context_; }
  const std::function<void(void*)>& idle_callback() const { return idle_callback_; }

 protected:
  // Deallocates the reference now, or, when another thread is processing
  // a reply of it, right after that processing.
  void release_sd_ref();
  void set_sd_ref(DNSServiceRef ref);
  DNSServiceRef sd_ref() const;
  void note_reply_exception() { reply_exception_ = true; }

  DNSServiceRef sd_ref_ = nullptr;
  void* context_ = nullptr;
  std::function<void(void*)> idle_callback_;
  boost::shared_ptr<bonjour_client> client_;

 private:
  mutable std::mutex ref_mutex_;
  DNSServiceRef processing_ = nullptr;
  std::thread::id processing_thread_;
  DNSServiceRef deferred_ = nullptr;
  std::atomic<bool> reply_exception_{false};
};

}  // namespace zeroconf
