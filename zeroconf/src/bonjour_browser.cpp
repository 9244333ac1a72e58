#include "bonjour_browser.h"

#include "rvlog/rvlog.h"

#include <arpa/inet.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/make_shared.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace zeroconf {

namespace {
constexpr const char* kCategory = "zeroconf_category";
}

#define ZC_LOG(priority, ...) \
  log4c_log__(kCategory, (priority), RV_FILE_NAME, __LINE__, __VA_ARGS__)

std::atomic<long> leftover_query_limit_s{300};

// ---- names and TXT ---------------------------------------------------------------

std::string unescape_service_name(const std::string& escaped) {
  std::string copy = boost::algorithm::replace_all_copy(escaped, "\\.", ".");
  std::string out;
  for (size_t i = 0; i < copy.size();) {
    if (copy[i] != '\\') {
      out += copy[i++];
      continue;
    }
    if (i + 1 < copy.size() && copy[i + 1] == '\\') {
      out += "\\\\";
      i += 2;
      continue;
    }
    if (copy.size() - i - 1 < 3) return std::string();
    const std::string digits = copy.substr(i + 1, 3);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(digits.c_str(), &end, 10);
    if (end != digits.c_str() + 3 || errno != 0) return std::string();
    out += static_cast<char>(value);
    i += 4;
  }
  boost::algorithm::replace_all(out, "\\\\", "\\");
  return out;
}

bool parse_txt_record(std::vector<std::string>& txt, uint16_t length, const unsigned char* data) {
  txt.clear();
  // RFC 6763 section 6.1: a record without strings is sent as one zero byte.
  if (length == 0 || !data || (length == 1 && data[0] == 0)) return true;
  size_t i = 0;
  while (i < length) {
    const size_t c = data[i++];
    if (c > length - i) {
      RV_LOG(RV_LOG_ERROR, "Invalid TXT Record\n");
      txt.clear();
      return false;
    }
    txt.emplace_back(reinterpret_cast<const char*>(data + i), c);
    i += c;
  }
  return true;
}

// ---- browse handle -------------------------------------------------------------------

bonjour_browser::bonjour_browser(boost::shared_ptr<bonjour_client> client,
                                 boost::shared_ptr<browser_listener> listener,
                                 const std::string& name_filter, const std::string& regtype,
                                 const std::string& domain, int interface_index, bool reconfirm)
    : browser(listener) {
  impl_ = boost::make_shared<impl>(std::move(client), std::move(listener), name_filter, regtype,
                                   domain, interface_index, reconfirm);
  listener_.reset();
  impl_->add_dns_service();
}

bonjour_browser::~bonjour_browser() {
  impl_->remove_dns_service();
  impl_.reset();
}

void bonjour_browser::refresh() { impl_->refresh(); }

bonjour_browser::impl::impl(boost::shared_ptr<bonjour_client> client,
                            boost::shared_ptr<browser_listener> listener,
                            const std::string& name_filter, const std::string& regtype,
                            const std::string& domain, int interface_index, bool reconfirm)
    : browser(std::move(listener)),
      dns_service(std::move(client)),
      name_filter_(name_filter),
      counter_(boost::make_shared<int>(0)),
      reconfirm_(reconfirm) {
  const DNSServiceErrorType err = DNSServiceBrowse(
      &sd_ref_, kDNSServiceFlagsWakeOnResolve, static_cast<uint32_t>(interface_index),
      regtype.c_str(), domain.empty() ? nullptr : domain.c_str(), &impl::browse_reply, this);
  if (err != kDNSServiceErr_NoError) {
    sd_ref_ = nullptr;
    throw dns_sd_failure("DNSServiceBrowse() failed (" + std::to_string(err) + ").", err);
  }
}

void bonjour_browser::impl::browse_reply(DNSServiceRef, DNSServiceFlags flags,
                                         uint32_t interface_index, DNSServiceErrorType error,
                                         const char* name, const char* regtype, const char* domain,
                                         void* context) {
  auto* self = static_cast<impl*>(context);
  // Nothing may unwind through the C interface.
  try {
    self->on_reply(flags, interface_index, error, name, regtype, domain);
  } catch (...) {
    self->note_reply_exception();
  }
}

void bonjour_browser::impl::on_reply(DNSServiceFlags flags, uint32_t interface_index,
                                     DNSServiceErrorType error, const char* name,
                                     const char* regtype, const char* domain) {
  if (error != kDNSServiceErr_NoError) {
    ZC_LOG(RV_LOG_ERROR, "errorCode = %d\n", error);
    return;
  }
  if (!name_filter_.empty()) {
    if (name_filter_ != name) return;
    ++*counter_;
  }
  if (flags & kDNSServiceFlagsAdd) {
    bonjour_resolver::start_resolve(client_, listener_, counter_, reconfirm_, flags,
                                    interface_index, name, regtype, domain);
  } else {
    listener_->removed(static_cast<int>(interface_index), name, regtype);
  }
}

// ---- resolve chain ----------------------------------------------------------------------

bonjour_resolver::bonjour_resolver(boost::shared_ptr<bonjour_client> client,
                                   const std::string& regtype,
                                   boost::shared_ptr<browser_listener> listener,
                                   boost::shared_ptr<int> counter, bool reconfirm)
    : dns_service(std::move(client)),
      regtype_(regtype),
      listener_(std::move(listener)),
      counter_(std::move(counter)),
      snapshot_(*counter_),
      reconfirm_(reconfirm) {}

resolver_context::~resolver_context() {
  resolver->remove_dns_service();
  resolver.reset();
}

void bonjour_resolver::start_resolve(const boost::shared_ptr<bonjour_client>& client,
                                     const boost::shared_ptr<browser_listener>& listener,
                                     const boost::shared_ptr<int>& counter, bool reconfirm,
                                     DNSServiceFlags flags, uint32_t interface_index,
                                     const char* name, const char* regtype, const char* domain) {
  auto resolver =
      boost::make_shared<bonjour_resolver>(client, regtype, listener, counter, reconfirm);
  auto* context = new resolver_context(resolver);
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType err =
      DNSServiceResolve(&ref, flags, interface_index, name, regtype, domain,
                        &bonjour_resolver::resolve_reply, context);
  resolver->set_sd_ref(err == kDNSServiceErr_NoError ? ref : nullptr);
  context->pending = true;
  context->start = std::chrono::steady_clock::now();
  resolver->idle_callback_ = &bonjour_resolver::leftover_query_timeout;
  resolver->context_ = context;
  if (err != kDNSServiceErr_NoError) {
    ZC_LOG(RV_LOG_ERROR, "DNSServiceResolve() failed (%d)\n", err);
    delete context;
    return;
  }
  resolver->add_dns_service();
}

void bonjour_resolver::resolve_reply(DNSServiceRef, DNSServiceFlags, uint32_t interface_index,
                                     DNSServiceErrorType error, const char* fullname,
                                     const char* hosttarget, uint16_t port, uint16_t txt_length,
                                     const unsigned char* txt, void* context) {
  auto* ctx = static_cast<resolver_context*>(context);
  // The context (and its hold on the resolver) may be gone when on_resolve
  // returns; the poll thread keeps the resolver itself alive meanwhile.
  bonjour_resolver* self = ctx->resolver.get();
  try {
    self->on_resolve(error, interface_index, fullname, hosttarget, port, txt_length, txt, ctx);
  } catch (...) {
    self->note_reply_exception();
  }
}

void bonjour_resolver::on_resolve(DNSServiceErrorType error, uint32_t interface_index,
                                  const char* fullname, const char* hosttarget, uint16_t port,
                                  uint16_t txt_length, const unsigned char* txt,
                                  resolver_context* context) {
  // The instance label ends at the first dot not escaped by an odd number
  // of backslashes (RFC 6763 section 4.3).
  const std::string full = fullname ? fullname : "";
  size_t end = std::string::npos;
  for (size_t dot = full.find('.'); dot != std::string::npos; dot = full.find('.', dot + 1)) {
    size_t backslashes = 0;
    for (size_t i = dot; i > 0 && full[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 0) {
      end = dot;
      break;
    }
  }
  if (end == std::string::npos) throw std::runtime_error("illegal service name");

  if (error != kDNSServiceErr_NoError) {
    ZC_LOG(RV_LOG_ERROR, "errorCode = %d\n", error);
    delete context;
    return;
  }

  interface_index_ = static_cast<int>(interface_index);
  name_ = unescape_service_name(full.substr(0, end));
  host_ = hosttarget ? hosttarget : "";
  port_ = ntohs(port);
  parse_txt_record(txt_, txt_length, txt);

  // The resolve has done its work; the address query takes its place.
  release_sd_ref();
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType err =
      DNSServiceQueryRecord(&ref, 0, interface_index, host_.c_str(), kDNSServiceType_A,
                            kDNSServiceClass_IN, &bonjour_resolver::qr_reply, context);
  set_sd_ref(err == kDNSServiceErr_NoError ? ref : nullptr);
  context->pending = true;
  context->start = std::chrono::steady_clock::now();
  if (err != kDNSServiceErr_NoError) {
    ZC_LOG(RV_LOG_ERROR, "DNSServiceQueryRecord failed (%d)\n", err);
    if (err == kDNSServiceErr_BadParam) {
      RV_LOG(RV_LOG_ERROR,
             "DNSServiceQueryRecord failed (%i = wrong parameters)\n"
             "resolve_reply(n/a, %i, %s, %s, %u, %u, %p, %p)\n"
             "DNSServiceQueryRecord(%p, %i, %i, %s, %i, %i, %p, %p)\n",
             err, error, full.c_str(), host_.c_str(), static_cast<unsigned>(port),
             static_cast<unsigned>(txt_length), static_cast<const void*>(txt),
             static_cast<void*>(context), static_cast<void*>(&sd_ref_), 0, interface_index_,
             host_.c_str(), 1, 1, reinterpret_cast<void*>(&bonjour_resolver::qr_reply),
             static_cast<void*>(context));
    } else {
      RV_LOG(RV_LOG_ERROR, "DNSServiceQueryRecord failed (%d)\n", err);
    }
    delete context;
  }
}

void bonjour_resolver::qr_reply(DNSServiceRef, DNSServiceFlags, uint32_t interface_index,
                                DNSServiceErrorType error, const char* fullname, uint16_t rrtype,
                                uint16_t rrclass, uint16_t rdlen, const void* rdata, uint32_t,
                                void* context) {
  auto* ctx = static_cast<resolver_context*>(context);
  bonjour_resolver* self = ctx->resolver.get();
  try {
    self->on_query(error, interface_index, fullname, rrtype, rrclass, rdlen, rdata, ctx);
  } catch (...) {
    self->note_reply_exception();
  }
}

void bonjour_resolver::on_query(DNSServiceErrorType error, uint32_t interface_index,
                                const char* fullname, uint16_t rrtype, uint16_t rrclass,
                                uint16_t rdlen, const void* rdata, resolver_context* context) {
  if (error != kDNSServiceErr_NoError) {
    ZC_LOG(RV_LOG_ERROR, "errorCode = %d\n", error);
    delete context;
    return;
  }
  if (rdlen != 4 || !rdata) {
    RV_LOG(RV_LOG_ERROR, "Bonjour DNSServiceQueryRecord IPV6 unmanaged qr_reply!\n");
    return;
  }
  const auto* b = static_cast<const unsigned char*>(rdata);
  char ipv4[16];
  std::snprintf(ipv4, sizeof ipv4, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  if (reconfirm_) {
    RV_LOG(RV_LOG_WARNING,
           "%s seems out dated -> force daemon to verify the validity of this record\n", fullname);
    // The record as this answer gave it, on the interface it came from.
    DNSServiceReconfirmRecord(kDNSServiceFlagsForce, interface_index, fullname, rrtype, rrclass,
                              rdlen, rdata);
  }
  // The chain ends after the call, also when the listener throws.
  std::unique_ptr<resolver_context> done(context);
  if (*counter_ == snapshot_)
    listener_->resolved(interface_index_, name_.c_str(), regtype_.c_str(), host_.c_str(), ipv4,
                        port_, txt_);
}

void bonjour_resolver::leftover_query_timeout(void* context) {
  auto* ctx = static_cast<resolver_context*>(context);
  if (!ctx->pending || std::chrono::steady_clock::now() - ctx->start <
                           std::chrono::seconds(leftover_query_limit_s.load()))
    return;
  RV_LOG(RV_LOG_ERROR,
         "Bonjour has left a query incomplete. We need to clean up the leftover socket: %d\n",
         DNSServiceRefSockFD(ctx->resolver->sd_ref()));
  delete ctx;
}

}  // namespace zeroconf
