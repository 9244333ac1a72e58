#include "bonjour_client.h"

#include "bonjour_browser.h"
#include "bonjour_hostname_browser.h"
#include "bonjour_service.h"

#include "rvlog/rvlog.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace zeroconf {

namespace {
constexpr int kWaitMs = 100;

// What last_error() answers after an operation that could not start: the
// DNS-SD code of a refusing call, 0 for any other failure.
int code_of(const std::runtime_error& e) {
  const auto* failure = dynamic_cast<const dns_sd_failure*>(&e);
  return failure ? failure->code() : 0;
}
}  // namespace

client* make_bonjour_client(int interface_index) {
  return new bonjour_client(interface_index < 0 ? 0 : interface_index);
}

bonjour_client::bonjour_client(int interface_index)
    : client(interface_index), state_(std::make_shared<poll_state>()) {
  poll_thread_ = std::make_shared<std::thread>(&poll_thread_main, state_);
}

bonjour_client::~bonjour_client() {
  state_->stop = true;
  if (poll_thread_->get_id() == std::this_thread::get_id()) {
    // The last reference went inside a reply: the loop sees the flag and
    // ends by itself, touching only its own state.
    RV_LOG(RV_LOG_INFO, "destroyed from poll_thread_\n");
    poll_thread_->detach();
  } else {
    poll_thread_->join();
  }
}

boost::shared_ptr<bonjour_client> bonjour_client::self() {
  return boost::static_pointer_cast<bonjour_client>(shared_from_this());
}

boost::shared_ptr<browser> bonjour_client::browse(
    const std::string& name_filter, const std::string& type, const std::string& subtype,
    const boost::shared_ptr<browser_listener>& listener, bool reconfirm) {
  return start_browse(name_filter, type, std::string(), subtype, listener, reconfirm,
                      interface_index_);
}

boost::shared_ptr<browser> bonjour_client::browse(
    const std::string& name_filter, const std::string& type, const std::string& domain,
    const std::string& subtype, const boost::shared_ptr<browser_listener>& listener,
    bool reconfirm) {
  return start_browse(name_filter, type, domain, subtype, listener, reconfirm, 0);
}

boost::shared_ptr<browser> bonjour_client::start_browse(
    const std::string& name_filter, const std::string& type, const std::string& domain,
    const std::string& subtype, const boost::shared_ptr<browser_listener>& listener, bool reconfirm,
    int interface_index) {
  const std::string regtype = subtype.empty() ? type : type + "," + subtype;
  try {
    boost::shared_ptr<browser> started(new bonjour_browser(self(), listener, name_filter, regtype,
                                                           domain, interface_index, reconfirm));
    set_last_error(0);
    return started;
  } catch (const std::runtime_error& e) {
    set_last_error(code_of(e));
    RV_LOG(RV_LOG_ERROR, "[%i] %s  %s; runtime error %s\n", interface_index_, name_filter.c_str(),
           type.c_str(), e.what());
    return boost::shared_ptr<browser>();
  }
}

boost::shared_ptr<hostname_browser> bonjour_client::browse_hostname(
    const std::string& hostname, const boost::shared_ptr<hostname_browser_listener>& listener) {
  try {
    boost::shared_ptr<hostname_browser> started(
        new bonjour_hostname_browser(self(), listener, hostname));
    set_last_error(0);
    return started;
  } catch (const std::runtime_error& e) {
    set_last_error(code_of(e));
    RV_LOG(RV_LOG_ERROR, "[%i] hostname %s; runtime error %s\n", interface_index_, hostname.c_str(),
           e.what());
    return boost::shared_ptr<hostname_browser>();
  }
}

boost::shared_ptr<service> bonjour_client::register_service(
    const std::string& name, const std::string& type, unsigned short port,
    const std::vector<std::string>& subtypes, const std::vector<std::string>& txt,
    const service::state_callback& callback) {
  try {
    boost::shared_ptr<service> started(
        new bonjour_service(self(), name, type, port, subtypes, txt, callback));
    set_last_error(0);
    return started;
  } catch (const std::runtime_error& e) {
    set_last_error(code_of(e));
    RV_LOG(RV_LOG_ERROR, "[%i] %s  %s; runtime error %s\n", interface_index_, name.c_str(),
           type.c_str(), e.what());
    return boost::shared_ptr<service>();
  }
}

// ---- poll thread -------------------------------------------------------------

void poll_thread_main(std::shared_ptr<poll_state> state) {
  using entry = boost::weak_ptr<dns_service>;
  while (!state->stop) {
    // Gather the descriptors of every live operation, in list order.
    std::vector<pollfd> fds;
    std::vector<entry> owners;
    std::vector<boost::shared_ptr<dns_service>> held;  // released outside the mutex
    {
      std::lock_guard<std::recursive_mutex> lock(state->mutex);
      for (const entry& e : state->services) {
        boost::shared_ptr<dns_service> s = e.lock();
        if (!s) continue;
        held.push_back(s);
        DNSServiceRef ref = nullptr;
        int fd = -1;
        try {
          fd = s->sock_fd(&ref);
        } catch (...) {
          RV_LOG(RV_LOG_ERROR, "exception in DNSServiceRefSockFD.1\n");
          continue;
        }
        if (fd == -1 || !ref) {
          RV_LOG(RV_LOG_ERROR, "Invalid file descriptor or sd_ref_; fd = %i; sd_ref_ = %p\n", fd,
                 static_cast<void*>(ref));
          continue;
        }
        fds.push_back(pollfd{fd, POLLIN, 0});
        owners.push_back(e);
      }
    }
    held.clear();

    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
      continue;
    }

    // poll() rather than select(): no descriptor number can overrun a set,
    // so more than 1024 operations are served like any others and there is
    // no "fdset too small" line to log.
    int n = ::poll(fds.data(), fds.size(), kWaitMs);
    if (state->stop) return;
    if (n < 0) {
      const int err = errno;
      RV_LOG(RV_LOG_ERROR, "select() returned %d errno %d %s\n", n, err, std::strerror(err));
      continue;
    }
    if (n == 0) continue;

    // Sort the operations into ready and idle, in list order, up to the
    // last ready one.
    int ready_left = 0;
    for (const pollfd& p : fds)
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) ++ready_left;
    std::vector<entry> ready;
    std::vector<entry> idle;
    {
      std::lock_guard<std::recursive_mutex> lock(state->mutex);
      for (size_t i = 0; i < owners.size() && ready_left > 0; ++i) {
        boost::shared_ptr<dns_service> s = owners[i].lock();
        if (!s) continue;
        held.push_back(s);
        try {
          DNSServiceRef ref = nullptr;
          const int fd = s->sock_fd(&ref);
          if (fd == fds[i].fd && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
            --ready_left;
            ready.push_back(owners[i]);
          } else {
            idle.push_back(owners[i]);
          }
        } catch (...) {
          RV_LOG(RV_LOG_ERROR, "exception in DNSServiceRefSockFD.2\n");
        }
      }
    }
    held.clear();

    for (const entry& e : ready) {
      if (state->stop) return;
      boost::shared_ptr<dns_service> s = e.lock();
      if (!s) {
        RV_LOG(RV_LOG_WARNING, "dns_service has been destroyed\n");
        continue;
      }
      try {
        DNSServiceErrorType result = kDNSServiceErr_NoError;
        if (s->process_result(result)) {
          if (s->take_reply_exception()) {
            RV_LOG(RV_LOG_ERROR, "exception in DNSServiceProcessResult\n");
          } else if (result == kDNSServiceErr_BadParam) {
            RV_LOG(RV_LOG_DROP, "DNSServiceProcessResult returned %d\n", result);
          } else if (result != kDNSServiceErr_NoError) {
            RV_LOG(RV_LOG_ERROR, "DNSServiceProcessResult returned %d\n", result);
          }
        }
      } catch (...) {
        RV_LOG(RV_LOG_ERROR, "exception in DNSServiceProcessResult\n");
      }
      // Releasing s may end the operation and even the client (when this
      // was the last reference); the loop then stops on the flag.
      s.reset();
    }

    for (const entry& e : idle) {
      if (state->stop) return;
      boost::shared_ptr<dns_service> s = e.lock();
      if (s && s->context() && s->idle_callback()) {
        std::function<void(void*)> callback = s->idle_callback();
        callback(s->context());
      }
    }
  }
}

// ---- dns_service ---------------------------------------------------------------

dns_service::dns_service(boost::shared_ptr<bonjour_client> client) : client_(std::move(client)) {}

dns_service::~dns_service() { remove_dns_service(); }

void dns_service::add_dns_service() {
  std::lock_guard<std::recursive_mutex> lock(client_->state()->mutex);
  client_->state()->services.push_back(boost::weak_ptr<dns_service>(shared_from_this()));
}

void dns_service::remove_dns_service() {
  // Operations locked on the walk are released only after the mutex: a
  // release that ends one must not change the list under the walk.
  std::vector<boost::shared_ptr<dns_service>> held;
  {
    poll_state& state = *client_->state();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    for (auto it = state.services.begin(); it != state.services.end(); ++it) {
      boost::shared_ptr<dns_service> s = it->lock();
      if (s) held.push_back(s);
      if (!s) {
        RV_LOG(RV_LOG_ERROR,
               "dns_service::remove_dns_service: must have been called before shared_ptr's "
               "counter reaches 0\n");
        continue;
      }
      if (s.get() == this) {
        state.services.erase(it);
        break;
      }
    }
  }
  release_sd_ref();
}

int dns_service::sock_fd(DNSServiceRef* ref) {
  std::lock_guard<std::mutex> lock(ref_mutex_);
  *ref = sd_ref_;
  return sd_ref_ ? DNSServiceRefSockFD(sd_ref_) : -1;
}

bool dns_service::process_result(DNSServiceErrorType& result) {
  DNSServiceRef ref;
  {
    std::lock_guard<std::mutex> lock(ref_mutex_);
    ref = sd_ref_;
    if (!ref) return false;
    // DNSServiceProcessResult waits when nothing is there: make sure a
    // reply is, so the poll thread never blocks.
    pollfd p{DNSServiceRefSockFD(ref), POLLIN, 0};
    if (p.fd < 0 || ::poll(&p, 1, 0) <= 0) return false;
    processing_ = ref;
    processing_thread_ = std::this_thread::get_id();
  }
  try {
    result = DNSServiceProcessResult(ref);
  } catch (...) {
    std::lock_guard<std::mutex> lock(ref_mutex_);
    processing_ = nullptr;
    throw;
  }
  DNSServiceRef deferred;
  {
    std::lock_guard<std::mutex> lock(ref_mutex_);
    processing_ = nullptr;
    deferred = deferred_;
    deferred_ = nullptr;
  }
  if (deferred) DNSServiceRefDeallocate(deferred);
  return true;
}

bool dns_service::take_reply_exception() { return reply_exception_.exchange(false); }

void dns_service::release_sd_ref() {
  DNSServiceRef ref;
  {
    std::lock_guard<std::mutex> lock(ref_mutex_);
    ref = sd_ref_;
    sd_ref_ = nullptr;
    if (ref && ref == processing_ && processing_thread_ != std::this_thread::get_id()) {
      // Another thread is inside DNSServiceProcessResult with it: that
      // thread deallocates it when it returns.
      deferred_ = ref;
      ref = nullptr;
    }
  }
  // On the processing thread itself (a reply ending its own operation) the
  // reference may go at once: nothing uses it after the reply returns.
  if (ref) DNSServiceRefDeallocate(ref);
}

void dns_service::set_sd_ref(DNSServiceRef ref) {
  std::lock_guard<std::mutex> lock(ref_mutex_);
  sd_ref_ = ref;
}

DNSServiceRef dns_service::sd_ref() const {
  std::lock_guard<std::mutex> lock(ref_mutex_);
  return sd_ref_;
}

}  // namespace zeroconf
