#include "DiscoverySap_plugin.h"

#include "rvlog/rvlog.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <system_error>

std::atomic<DiscoverySap*> C_{nullptr};

namespace {

constexpr const char* kCallbackName = "Dante/SAP discover";
constexpr const char* kSapGroup = "239.255.255.255";
constexpr int kSapPort = 9875;
constexpr long long kSapTimeoutMs = 30000;
constexpr const char* kThreadName = "DiscoverySap";

using json = nlohmann::json;

std::int32_t read_start_id(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      throw std::out_of_range("StartId does not fit a 32-bit integer");
    }
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      throw std::out_of_range("StartId does not fit a 32-bit integer");
    }
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    if (!std::isfinite(v) || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      throw std::out_of_range("StartId does not fit a 32-bit integer");
    }
    return static_cast<std::int32_t>(v);
  }
  throw std::invalid_argument("StartId is not a number");
}

// A thread can only name itself on every platform we build for.
void name_this_thread(const char* name) {
#ifdef __APPLE__
  pthread_setname_np(name);
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

std::string dotted(const sockaddr* address) {
  if (!address || address->sa_family != AF_INET) return "";
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return "";
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------

cmd_browser_callback::cmd_browser_callback(std::string name, std::string filter)
    : name_(std::move(name)), filter_(std::move(filter)) {}

void cmd_browser_callback::added(boost::shared_ptr<sdp::session_description> description) {
  forward(description, "added", &DiscoverySap::report_added, "session");
}

void cmd_browser_callback::removed(boost::shared_ptr<sdp::session_description> description) {
  forward(description, "removed", &DiscoverySap::report_removed, "removal");
}

void cmd_browser_callback::forward(const boost::shared_ptr<sdp::session_description>& description,
                                   const char* event, report_function report, const char* what) {
  if (!description) return;
  try {
    std::printf("%s : %s %s\n\n", name_.c_str(), description->session_name().c_str(), event);
    std::fflush(stdout);
    if (DiscoverySap* instance = C_.load()) (instance->*report)(*description);
  } catch (const std::exception& e) {
    RV_LOG(RV_LOG_ERROR, "SAP discovery: %s not reported: %s\n", what, e.what());
  }
}

// ---------------------------------------------------------------------------

DiscoverySap::DiscoverySap(const char* text) : session_ids_(sap::max_table_entries) {
  if (!text) throw std::invalid_argument("no Create text");
  const json parsed = json::parse(text);
  if (parsed.is_object() && parsed.contains("StartId")) {
    next_id_ = read_start_id(parsed["StartId"]);
  } else {
    std::cerr << "SAP DISCOVERY: StartId missing, starting at 0" << std::endl;
    next_id_ = 0;
  }
}

DiscoverySap::~DiscoverySap() { stop(); }

int DiscoverySap::registerCallback(void* context, EngineCallback fn) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  context_ = context;
  callback_ = fn;
  return 0;
}

std::list<std::string> DiscoverySap::list_interfaces() {
  std::list<std::string> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    std::printf("getifaddrs() failed: %s\n", std::strerror(errno));
    std::fflush(stdout);
    return result;
  }
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (entry->ifa_flags & IFF_LOOPBACK) continue;
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const std::string address = dotted(entry->ifa_addr);
    const std::string netmask = dotted(entry->ifa_netmask);
    std::printf("%s: IP address = %s, netmask = %s\n", entry->ifa_name ? entry->ifa_name : "",
                address.c_str(), netmask.c_str());
    result.push_front(address);
  }
  std::fflush(stdout);
  freeifaddrs(list);
  return result;
}

int DiscoverySap::start(InterLayerExchange* address_list) {
  if (io_) {
    RV_LOG(RV_LOG_ERROR, "SAP discovery: already started\n");
    return -1;
  }
  DiscoverySap* expected = nullptr;
  if (!C_.compare_exchange_strong(expected, this)) {
    RV_LOG(RV_LOG_ERROR, "SAP discovery: another instance runs in this process\n");
    return -1;
  }
  io_ = std::make_shared<boost::asio::io_context>();
  work_ =
      std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_->get_executor());

  const std::list<std::string> addresses = list_interfaces();
  address_list_ = address_list;
  for (const std::string& address : addresses) {
    std::printf("DiscoverySap::list_interfaces %s\n", address.c_str());
    std::fflush(stdout);
    attach(std::make_shared<sap::service_browser>(io_, address, kSapGroup, kSapPort, kSapTimeoutMs,
                                                  false));
  }

  auto io = io_;
  auto named = std::make_shared<std::promise<void>>();
  std::future<void> named_future = named->get_future();
  thread_ = std::make_shared<std::thread>([io, named] {
    name_this_thread(kThreadName);
    named->set_value();
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        RV_LOG(RV_LOG_ERROR, "SAP discovery: handler failed: %s\n", e.what());
      } catch (...) {
        RV_LOG(RV_LOG_ERROR, "SAP discovery: handler failed\n");
      }
    }
  });
  // The name is in place when start returns.
  named_future.wait();
  return 0;
}

void DiscoverySap::attach(const std::shared_ptr<sap::service_browser>& browser) {
  auto callback = std::make_shared<cmd_browser_callback>(kCallbackName, "");
  browser->register_callback(callback->filter(), callback);
  callbacks_.push_back(callback);
  browsers_.push_back(browser);
  name_sources_.push_back(browser);
}

void DiscoverySap::stop() {
  try {
    // The browsers are stopped first but freed only once the thread has
    // ended: a handler that outlasts the bounded waits of their teardown (a
    // slow engine callback) must not return into freed browsers.
    std::vector<std::shared_ptr<sap::service_browser>> browsers;
    browsers.swap(browsers_);
    for (const auto& browser : browsers) browser->stop();
    callbacks_.clear();
    work_.reset();
    if (io_) io_->stop();
    bool joined = true;
    if (thread_ && thread_->joinable()) {
      if (thread_->get_id() == std::this_thread::get_id()) {
        RV_LOG(RV_LOG_ERROR, "SAP discovery: stop on the discovery thread; not joined\n");
        thread_->detach();
        joined = false;
      } else {
        thread_->join();
      }
    }
    thread_.reset();
    if (joined && io_) {
      // Completions that the stopped context still holds (cancelled waits)
      // run here, so that freeing the browsers waits for nothing.
      io_->restart();
      io_->poll();
    }
    if (joined) name_sources_.clear();
    browsers.clear();
    io_.reset();
  } catch (const std::exception& e) {
    RV_LOG(RV_LOG_ERROR, "SAP discovery: stop failed: %s\n", e.what());
  } catch (...) {
    RV_LOG(RV_LOG_ERROR, "SAP discovery: stop failed\n");
  }
  DiscoverySap* self = this;
  C_.compare_exchange_strong(self, nullptr);
}

void DiscoverySap::deliver(const std::string& text) {
  EngineCallback fn;
  void* context;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    fn = callback_;
    context = context_;
  }
  if (fn) fn(context, text.c_str());
}

std::optional<std::string> DiscoverySap::report_added(const sdp::session_description& description) {
  if (address_list_ && description.origin() &&
      address_list_->IP_isIn(description.origin()->address())) {
    return std::nullopt;
  }

  const std::int32_t id = next_id_;
  // Wraps instead of overflowing after 2^32 announcements.
  next_id_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(next_id_) + 1u);
  session_ids_.remember(description.session_name(), id,
                        [this](const std::string& name) { return live(name); });

  std::string text = add_message(id, read_stream_fields(description));
  deliver(text);
  return text;
}

bool DiscoverySap::live(const std::string& name) const {
  for (const auto& source : name_sources_) {
    const auto browser = source.lock();
    if (browser && browser->announces(name)) return true;
  }
  return false;
}

std::optional<std::string> DiscoverySap::report_removed(
    const sdp::session_description& description) {
  const auto id = session_ids_.find(description.session_name());
  if (!id) return std::nullopt;
  // The session may have left its table: a name may now be free to drop.
  session_ids_.session_gone();
  std::string text = remove_message(*id);
  deliver(text);
  return text;
}
