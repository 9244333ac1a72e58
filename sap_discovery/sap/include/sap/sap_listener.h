// The table of SAP sessions heard on one interface: announcements are stored
// and signalled as added, deletions and expired sessions as removed.
#pragma once

#include "sap/steady_timer.h"
#include "sap/udpm_receiver.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sap {

// Upper bound of every table that grows with distinct announcements (the
// session table here, the name tables of the layers above), so a flood of
// announcements cannot exhaust memory.
constexpr std::size_t max_table_entries = 65536;

struct session {
  std::string source;          // originating source from the SAP header
  std::uint16_t id = 0;        // message identifier hash
  std::string payload_type;    // empty when the packet had none
  std::string sdp;             // payload after UTF-8 repair
  std::int64_t last_seen = 0;  // ms since the listener started

  std::pair<std::string, int> uid() const { return {source, id}; }
};

// Equal when everything but the time matches.
bool operator==(const session& a, const session& b);
bool operator!=(const session& a, const session& b);

class listener {
 public:
  using session_signal = boost::signals2::signal<void(const session&)>;
  // Wall-clock time in seconds, UTC (std::time), not local time: a
  // daylight-saving change then neither expires every session at once nor
  // keeps them an hour longer. Replaceable so expiry can be tested.
  using clock_function = std::function<std::time_t()>;

  listener(std::shared_ptr<multicast::receiver> receiver, long long timeout_ms, std::string group,
           int port, clock_function clock = {});
  ~listener();
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  // Stops the receiver, then the timer: no datagram or tick is handled once
  // it returns (unless one outlasts the bounded waits). The destructor calls
  // it; a second call does nothing.
  void stop();

  // A copy of the table, in key order.
  std::vector<session> sessions() const;

  // Emitted on the I/O thread with the table's mutex held: a handler must
  // not call sessions() of the same listener.
  session_signal& added() { return added_; }
  session_signal& removed() { return removed_; }

  // One datagram as delivered by the receiver (the sender is not used).
  void slot_on_message_received(const boost::asio::ip::udp::endpoint& sender,
                                const std::string& data);
  // Drops and signals sessions not announced for longer than max_age().
  void check_remove_old_sessions();
  void on_timeout() { check_remove_old_sessions(); }

  // Lowers the table's bound (tests; the default is max_table_entries).
  void set_max_entries(std::size_t n) { max_entries_ = n; }

  long long timeout() const { return timeout_; }
  const std::string& group() const { return group_; }
  int port() const { return port_; }

 private:
  void init();
  std::int64_t now_ms() const;

  session_signal added_;
  session_signal removed_;
  std::shared_ptr<multicast::receiver> receiver_;
  std::map<std::pair<std::string, int>, session> table_;
  long long timeout_;
  long long max_age_;
  clock_function clock_;
  std::time_t start_time_ = 0;
  mutable std::mutex mutex_;
  std::size_t max_entries_ = max_table_entries;
  bool full_logged_ = false;
  std::string group_;
  int port_;
  boost_helper::steady_timer timer_;
  boost::signals2::scoped_connection message_connection_;
  bool stopped_ = false;
};

}  // namespace sap
