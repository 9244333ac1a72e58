// Service registration.
#pragma once

#include "bonjour_client.h"
#include "zeroconf/dns_txt_record.h"

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace zeroconf {

class bonjour_service : public service {
 public:
  // Throws dns_sd_failure (a std::runtime_error) when DNSServiceRegister
  // refuses.
  bonjour_service(boost::shared_ptr<bonjour_client> client, const std::string& name,
                  const std::string& type, unsigned short port,
                  const std::vector<std::string>& subtypes, const std::vector<std::string>& txt,
                  const state_callback& callback);
  ~bonjour_service() override;

  class impl;

 private:
  boost::shared_ptr<impl> impl_;
};

class bonjour_service::impl : public service, public dns_service {
 public:
  impl(boost::shared_ptr<bonjour_client> client, const std::string& name, const std::string& type,
       unsigned short port, const std::vector<std::string>& subtypes,
       const std::vector<std::string>& txt, const state_callback& callback);

  static void register_reply(DNSServiceRef, DNSServiceFlags flags, DNSServiceErrorType error,
                             const char* name, const char* regtype, const char* domain,
                             void* context);

 private:
  void on_reply(DNSServiceErrorType error);

  std::string name_;
  std::string regtype_;
  unsigned short port_;
  dns_txt_records txt_;
};

// The state listener of register_service_sync: the first state settles it.
class my_service_listener {
 public:
  virtual ~my_service_listener() = default;
  virtual void on_state(service::state s);
  std::future<service::state> future() { return promise_.get_future(); }

 private:
  std::mutex mutex_;
  bool settled_ = false;
  std::promise<service::state> promise_;
};

}  // namespace zeroconf
