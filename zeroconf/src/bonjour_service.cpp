#include "bonjour_service.h"

#include "rvlog/rvlog.h"

#include <arpa/inet.h>

#include <boost/make_shared.hpp>

#include <stdexcept>

namespace zeroconf {

namespace {
// RFC 6763 section 4.1.1: an instance name is at most 63 bytes.
constexpr size_t kMaxServiceName = 63;
}  // namespace

bonjour_service::bonjour_service(boost::shared_ptr<bonjour_client> client, const std::string& name,
                                 const std::string& type, unsigned short port,
                                 const std::vector<std::string>& subtypes,
                                 const std::vector<std::string>& txt,
                                 const state_callback& callback)
    : service(callback) {
  impl_ = boost::make_shared<impl>(std::move(client), name, type, port, subtypes, txt, callback);
  impl_->add_dns_service();
}

bonjour_service::~bonjour_service() {
  impl_->remove_dns_service();
  impl_.reset();
}

bonjour_service::impl::impl(boost::shared_ptr<bonjour_client> client, const std::string& name,
                            const std::string& type, unsigned short port,
                            const std::vector<std::string>& subtypes,
                            const std::vector<std::string>& txt, const state_callback& callback)
    : service(callback),
      dns_service(std::move(client)),
      name_(name),
      regtype_(type),
      port_(port),
      txt_(txt) {
  for (const auto& subtype : subtypes) regtype_ += "," + subtype;
  if (name_.size() > kMaxServiceName)
    RV_LOG(RV_LOG_ERROR, "service name \"%s\" is too long(%zu) should be < %u\n", name_.c_str(),
           name_.size(), static_cast<unsigned>(kMaxServiceName + 1));
  const DNSServiceErrorType err = DNSServiceRegister(
      &sd_ref_, kDNSServiceFlagsNoAutoRename, static_cast<uint32_t>(client_->interface_index()),
      name_.c_str(), regtype_.c_str(), nullptr, nullptr, htons(port_), txt_.length(), txt_.data(),
      &impl::register_reply, this);
  if (err != kDNSServiceErr_NoError) {
    sd_ref_ = nullptr;
    throw dns_sd_failure(
        "Could not register service \"" + name_ + "\" (" + std::to_string(err) + ").", err);
  }
}

void bonjour_service::impl::register_reply(DNSServiceRef, DNSServiceFlags,
                                           DNSServiceErrorType error, const char*, const char*,
                                           const char*, void* context) {
  auto* self = static_cast<impl*>(context);
  try {
    self->on_reply(error);
  } catch (...) {
    self->note_reply_exception();
  }
}

void bonjour_service::impl::on_reply(DNSServiceErrorType error) {
  state s = registered;
  if (error == kDNSServiceErr_NameConflict) {
    RV_LOG(RV_LOG_ERROR, "bonjour_service failed name collision (%i)\n", error);
    s = name_collision;
  } else if (error != kDNSServiceErr_NoError) {
    RV_LOG(RV_LOG_ERROR, "bonjour_service failed (%i)\n", error);
    s = failed;
  }
  state_ = s;
  if (callback_) callback_(s);
}

void my_service_listener::on_state(service::state s) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (settled_) return;
  settled_ = true;
  promise_.set_value(s);
}

boost::shared_ptr<service> register_service_sync(const boost::shared_ptr<client>& c,
                                                 const std::string& name, const std::string& type,
                                                 unsigned short port,
                                                 const std::vector<std::string>& subtypes,
                                                 const std::vector<std::string>& txt,
                                                 const service::state_callback& callback) {
  if (callback) return c->register_service(name, type, port, subtypes, txt, callback);
  auto listener = boost::make_shared<my_service_listener>();
  std::future<service::state> first = listener->future();
  boost::shared_ptr<service> handle = c->register_service(
      name, type, port, subtypes, txt, [listener](service::state s) { listener->on_state(s); });
  if (!handle) throw std::runtime_error("Service registration failed.");
  if (first.get() != service::registered) throw std::runtime_error("Service registration failed.");
  return handle;
}

}  // namespace zeroconf
