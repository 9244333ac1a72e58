#include "sap/sap_listener.h"

#include "sap/sap_packet.h"
#include "sdp/utf8.h"

#include "rvlog/rvlog.h"

#include <algorithm>
#include <exception>

namespace sap {

namespace {

constexpr long long kMinMaxAgeMs = 3600000;
// These log lines are known to operators by their line numbers; keep them.
constexpr int kInvalidUtf8Line = 110;
constexpr int kExpiredLine = 178;

}  // namespace

bool operator==(const session& a, const session& b) {
  return a.source == b.source && a.id == b.id && a.payload_type == b.payload_type && a.sdp == b.sdp;
}

bool operator!=(const session& a, const session& b) { return !(a == b); }

listener::listener(std::shared_ptr<multicast::receiver> receiver, long long timeout_ms,
                   std::string group, int port, clock_function clock)
    : receiver_(std::move(receiver)),
      timeout_(timeout_ms),
      max_age_(std::max(kMinMaxAgeMs, 10 * timeout_ms)),
      clock_(clock ? std::move(clock) : clock_function([] { return std::time(nullptr); })),
      group_(std::move(group)),
      port_(port),
      timer_(*receiver_->service(), timeout_ms, "sap::listener", true) {
  receiver_->start();
  init();
}

void listener::init() {
  timer_.start([this] { on_timeout(); });
  start_time_ = clock_();
  message_connection_ = receiver_->on_message().connect(
      [this](const boost::asio::ip::udp::endpoint& sender, const std::string& data) {
        slot_on_message_received(sender, data);
      });
}

listener::~listener() { stop(); }

void listener::stop() {
  if (stopped_) return;
  stopped_ = true;
  try {
    message_connection_.disconnect();
    receiver_->stop();
  } catch (const std::exception& e) {
    RV_LOG(RV_LOG_ERROR, "sap::listener: receiver stop failed: %s\n", e.what());
  } catch (...) {
    RV_LOG(RV_LOG_ERROR, "sap::listener: receiver stop failed\n");
  }
  try {
    timer_.stop();
  } catch (const std::exception& e) {
    RV_LOG(RV_LOG_ERROR, "sap::listener: timer stop failed: %s\n", e.what());
  } catch (...) {
    RV_LOG(RV_LOG_ERROR, "sap::listener: timer stop failed\n");
  }
}

std::int64_t listener::now_ms() const {
  return static_cast<std::int64_t>(clock_() - start_time_) * 1000;
}

std::vector<session> listener::sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<session> copy;
  copy.reserve(table_.size());
  for (const auto& entry : table_) copy.push_back(entry.second);
  return copy;
}

void listener::slot_on_message_received(const boost::asio::ip::udp::endpoint& /*sender*/,
                                        const std::string& data) {
  const packet p = decode(data.data(), data.size());

  std::string sdp = p.payload_data();
  if (!tools::UTF8::check_and_repair(sdp)) {
    rv_log__(RV_LOG_ERROR, RV_FILE_NAME, kInvalidUtf8Line,
             "Receive invalid UTF8 SDP: IP:%s, id=%u, SDP:%s\n", p.source_ip().c_str(),
             static_cast<unsigned>(p.id()), p.payload_data().c_str());
  }

  session s;
  s.source = p.source_ip();
  s.id = p.id();
  s.payload_type = p.payload_type();
  s.sdp = std::move(sdp);
  if (s.id == 0) return;

  std::lock_guard<std::mutex> lock(mutex_);
  s.last_seen = now_ms();
  const auto key = s.uid();
  auto found = table_.find(key);

  if (p.type() == packet::announcement) {
    if (found == table_.end()) {
      if (table_.size() >= max_entries_) {
        if (!full_logged_) {
          RV_LOG(RV_LOG_WARNING,
                 "session table full (%zu sessions): new announcements are ignored\n",
                 table_.size());
          full_logged_ = true;
        }
        return;
      }
      // Moved, not copied: the payload is the bulk of a session.
      found = table_.emplace(key, std::move(s)).first;
      added_(found->second);
      return;
    }
    const bool changed = found->second != s;
    found->second = std::move(s);
    if (changed) added_(found->second);
    return;
  }

  if (found != table_.end()) {
    table_.erase(found);
    if (table_.size() < max_entries_) full_logged_ = false;
  }
  removed_(s);
}

void listener::check_remove_old_sessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t now = now_ms();
  std::map<std::pair<std::string, int>, session> kept;
  std::vector<session> expired;
  for (auto& entry : table_) {
    if (now - entry.second.last_seen <= max_age_) {
      kept.emplace_hint(kept.end(), entry.first, std::move(entry.second));
    } else {
      expired.push_back(std::move(entry.second));
    }
  }
  table_.swap(kept);
  if (table_.size() < max_entries_) full_logged_ = false;
  for (const session& s : expired) {
    rv_log__(RV_LOG_WARNING, RV_FILE_NAME, kExpiredLine, "expired session: %s\n", s.source.c_str());
    removed_(s);
  }
}

}  // namespace sap
