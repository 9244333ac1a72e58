#include "DiscoverySap_plugin.h"

#include "rvlog/rvlog.h"
#include "sdp/attribute.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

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
  if (!description) return;
  try {
    std::printf("%s : %s added\n\n", name_.c_str(), description->session_name().c_str());
    std::fflush(stdout);
    if (DiscoverySap* instance = C_.load()) instance->report_added(*description);
  } catch (const std::exception& e) {
    RV_LOG(RV_LOG_ERROR, "SAP discovery: session not reported: %s\n", e.what());
  }
}

void cmd_browser_callback::removed(boost::shared_ptr<sdp::session_description> description) {
  if (!description) return;
  try {
    std::printf("%s : %s removed\n\n", name_.c_str(), description->session_name().c_str());
    std::fflush(stdout);
    if (DiscoverySap* instance = C_.load()) instance->report_removed(*description);
  } catch (const std::exception& e) {
    RV_LOG(RV_LOG_ERROR, "SAP discovery: removal not reported: %s\n", e.what());
  }
}

// ---------------------------------------------------------------------------

stream_fields read_stream_fields(const sdp::session_description& description) {
  stream_fields f;
  if (description.origin()) f.ip = description.origin()->address();
  f.name = description.session_name();
  const auto without_ttl = [](const std::string& address) {
    return std::string_view(address).substr(0, address.find('/'));
  };
  f.destination_ip =
      description.connection() ? without_ttl(description.connection()->address()) : "0.0.0.0";

  for (const auto& media : description.media_descriptions()) {
    if (!media || media->media_type() != "audio") continue;
    if (media->connection()) f.destination_ip = without_ttl(media->connection()->address());
    // A port that is not a number gives no member rather than a wrong one.
    f.destination_port = media->port_number();
    for (const auto& attribute : media->attributes()) {
      if (!attribute || !attribute->valid()) continue;
      const sdp::attribute& a = *attribute;
      const std::type_info& type = typeid(a);
      if (type == typeid(sdp::rtpmap_attribute)) {
        const auto& rtpmap = static_cast<const sdp::rtpmap_attribute&>(a);
        f.track_number = rtpmap.channel_count();
        f.encoding = rtpmap.encoding();
        f.sample_rate = rtpmap.clock_rate();
      } else if (type == typeid(sdp::AES67_ts_refclk_attribute)) {
        const auto& refclk = static_cast<const sdp::AES67_ts_refclk_attribute&>(a);
        sdp::write_gmid(refclk.GMID(), f.gmid_text);
        f.has_gmid = true;
        f.domain = refclk.domain();
      }
    }
    break;  // the first audio media only
  }
  return f;
}

namespace {

// A JSON string as the JSON library writes it: printable ASCII as it is,
// anything else (escapes, UTF-8, invalid bytes) through the library itself.
void append_string(std::string& out, std::string_view text) {
  bool plain = true;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

template <typename T>
void append_number(std::string& out, T n) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, written.ptr);
}

}  // namespace

std::string add_message(std::int32_t id, const stream_fields& f) {
  std::string out;
  out.reserve(256 + f.name.size() + 12u * f.track_number);
  out += R"({"Action":"Add","Id":)";
  append_number(out, id);
  out += R"(,"Payload":{"DestinationIp":)";
  append_string(out, f.destination_ip);
  if (f.destination_port) {
    out += R"(,"DestinationPort":)";
    append_number(out, *f.destination_port);
  }
  out += R"(,"Domain":)";
  append_number(out, f.domain);
  out += R"(,"Encoding":)";
  append_string(out, f.encoding);
  out += R"(,"GMID":)";
  append_string(out, f.gmid());
  out += R"(,"Ip":)";
  append_string(out, f.ip);
  out += R"(,"Name":)";
  append_string(out, f.name);
  out += R"(,"Origin":"SAP")";
  if (f.sample_rate) {
    out += R"(,"SampleRate":)";
    append_number(out, *f.sample_rate);
  }
  out += R"(,"TrackNumber":)";
  append_number(out, f.track_number);
  out += R"(,"Tracks":[)";
  for (unsigned i = 0; i < f.track_number; ++i) {
    out += i == 0 ? R"("Track )" : R"(,"Track )";
    append_number(out, i);
    out += '"';
  }
  out += "]}}";
  return out;
}

std::string remove_message(std::int32_t id) {
  std::string out = R"({"Action":"Remove","Id":)";
  append_number(out, id);
  out += R"(,"Payload":{}})";
  return out;
}

json stream_payload(const sdp::session_description& description) {
  const stream_fields f = read_stream_fields(description);
  json payload = json::object();
  payload["Origin"] = "SAP";
  payload["Ip"] = std::string(f.ip);
  payload["Name"] = std::string(f.name);
  payload["DestinationIp"] = std::string(f.destination_ip);
  if (f.destination_port) payload["DestinationPort"] = *f.destination_port;
  payload["Encoding"] = std::string(f.encoding);
  payload["TrackNumber"] = f.track_number;
  payload["GMID"] = std::string(f.gmid());
  payload["Domain"] = f.domain;
  if (f.sample_rate) payload["SampleRate"] = *f.sample_rate;
  return payload;
}

std::string compact_text(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------

DiscoverySap::DiscoverySap(const char* text) {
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
  remember(description.session_name(), id);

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

void DiscoverySap::make_room() {
  // One pass at most: a live name goes to the young end, so the next pass
  // meets the names that may be dropped first.
  for (std::size_t visits = ages_.size(); visits > 0 && session_ids_.size() >= max_session_ids_;
       --visits) {
    auto oldest = ages_.begin();
    const auto entry = session_ids_.find(*oldest->second);
    if (live(entry->first)) {
      auto node = ages_.extract(oldest);
      node.key() = next_age_;
      entry->second.age = next_age_++;
      ages_.insert(std::move(node));
      continue;
    }
    ages_.erase(oldest);
    session_ids_.erase(entry);
  }
}

void DiscoverySap::remember(const std::string& name, std::int32_t id) {
  auto known = session_ids_.find(name);
  if (known != session_ids_.end()) {
    known->second.id = id;
    auto node = ages_.extract(known->second.age);
    node.key() = next_age_;
    known->second.age = next_age_++;
    ages_.insert(std::move(node));
    return;
  }
  if (session_ids_.size() >= max_session_ids_ && session_ids_.size() >= next_pass_at_) {
    make_room();
    if (session_ids_.size() >= max_session_ids_) {
      // Every name is live: the listeners' tables bound them, so the table
      // keeps them all rather than lose a Remove.
      next_pass_at_ = session_ids_.size() + max_session_ids_ / 16 + 1;
      if (!session_ids_full_logged_) {
        RV_LOG(RV_LOG_WARNING, "SAP discovery: %zu live session names, more than %zu\n",
               session_ids_.size(), max_session_ids_);
        session_ids_full_logged_ = true;
      }
    }
  }
  const auto entry = session_ids_.emplace(name, session_id{id, next_age_}).first;
  ages_.emplace(next_age_++, &entry->first);
}

std::optional<std::string> DiscoverySap::report_removed(
    const sdp::session_description& description) {
  const auto known = session_ids_.find(description.session_name());
  if (known == session_ids_.end()) return std::nullopt;
  // The session may have left its table: a name may now be free to drop.
  next_pass_at_ = 0;
  std::string text = remove_message(known->second.id);
  deliver(text);
  return text;
}
