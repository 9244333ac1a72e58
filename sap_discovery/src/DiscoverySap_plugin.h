// The object behind the discovery plug-in's handle: one SAP browser per IPv4
// interface address on one I/O thread ("DiscoverySap"), and the translation
// of every reported session into the engine's Add and Remove messages.
#pragma once

#include "DiscoverySap_interface.h"
#include "InterLayerExchange.h"
#include "sap/sap_browser.h"
#include "sdp/session_description.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class DiscoverySap;

// The instance that was started, null when none is: at most one instance per
// process runs at a time, and a stopped instance clears it.
extern std::atomic<DiscoverySap*> C_;

// Hands the sessions of one browser to the started instance.
class cmd_browser_callback final : public sap::browser_callback {
 public:
  cmd_browser_callback(std::string name, std::string filter);
  void added(boost::shared_ptr<sdp::session_description> description) override;
  void removed(boost::shared_ptr<sdp::session_description> description) override;
  const std::string& filter() const { return filter_; }

 private:
  std::string name_;
  std::string filter_;
};

// What an Add message says of a session description, as views into the
// description (which must outlive them).
struct stream_fields {
  std::string_view ip;
  std::string_view name;
  std::string_view destination_ip;
  std::optional<std::uint32_t> destination_port;  // no audio media, or not a number
  std::string_view encoding;
  std::uint16_t track_number = 0;
  std::optional<std::uint32_t> sample_rate = 0;  // empty: the clock rate is not a number
  std::uint32_t domain = 0;
  bool has_gmid = false;
  char gmid_text[24] = {};

  // Empty when the audio media had no valid ts-refclk.
  std::string_view gmid() const { return has_gmid ? std::string_view(gmid_text, 23) : ""; }
};

stream_fields read_stream_fields(const sdp::session_description& description);

// The Add and Remove messages, written directly in their compact form
// (members in byte order), as a JSON library would write them.
std::string add_message(std::int32_t id, const stream_fields& fields);
std::string remove_message(std::int32_t id);

// The "Payload" of an Add message as far as the description alone gives it
// (everything but "Tracks"), as a JSON value.
nlohmann::json stream_payload(const sdp::session_description& description);

// Compact text, members in byte order; invalid UTF-8 can no longer throw.
std::string compact_text(const nlohmann::json& message);

class DiscoverySap {
 public:
  // Builds from the Create text; throws std::exception when the text is not
  // JSON or "StartId" is not a number that fits a 32-bit integer.
  explicit DiscoverySap(const char* json);
  ~DiscoverySap();
  DiscoverySap(const DiscoverySap&) = delete;
  DiscoverySap& operator=(const DiscoverySap&) = delete;

  int registerCallback(void* context, EngineCallback fn);
  // Opens a browser per interface address and starts the discovery thread.
  // -1 when this or another instance has been started already.
  int start(InterLayerExchange* address_list);
  // Closes the browsers and joins the thread; never throws. Not on the
  // discovery thread itself.
  void stop();

  static std::list<std::string> list_interfaces();

  // Reports the sessions of this browser (start does it for each interface);
  // its table also tells which session names are live.
  void attach(const std::shared_ptr<sap::service_browser>& browser);

  // The message for a session announced (nothing when the origin is in the
  // engine's list), handed to the engine's callback; returned for tests.
  std::optional<std::string> report_added(const sdp::session_description& description);
  // The Remove message when the session's name had an Id.
  std::optional<std::string> report_removed(const sdp::session_description& description);

  void set_address_list(InterLayerExchange* address_list) { address_list_ = address_list; }
  // Lowers the name table's bound (tests; the default is sap::max_table_entries).
  void set_max_session_ids(std::size_t n) { max_session_ids_ = n; }
  std::int32_t next_id() const { return next_id_; }
  std::size_t session_id_count() const { return session_ids_.size(); }
  bool started() const { return static_cast<bool>(io_); }

 private:
  void deliver(const std::string& text);
  // Keeps the Id of a name; a full table first drops names that no live
  // session uses, oldest first.
  void remember(const std::string& name, std::int32_t id);
  void make_room();
  bool live(const std::string& name) const;

  struct session_id {
    std::int32_t id;
    std::uint64_t age;  // key in ages_
  };

  void* context_ = nullptr;
  std::int32_t next_id_ = 0;
  EngineCallback callback_ = nullptr;
  std::mutex callback_mutex_;  // the engine may re-register while messages flow
  std::shared_ptr<boost::asio::io_context> io_;
  std::shared_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::shared_ptr<std::thread> thread_;
  std::vector<std::shared_ptr<sap::service_browser>> browsers_;
  std::vector<std::shared_ptr<cmd_browser_callback>> callbacks_;
  std::map<std::string, session_id> session_ids_;
  // The names by the time their Id was last set (or last found live), oldest
  // first.
  std::map<std::uint64_t, const std::string*> ages_;
  std::uint64_t next_age_ = 0;
  std::size_t max_session_ids_ = sap::max_table_entries;
  // After a pass that found every name live, the next waits until the table
  // has grown a little or a session has gone.
  std::size_t next_pass_at_ = 0;
  bool session_ids_full_logged_ = false;
  // The browsers whose tables say which names are live; read on the
  // discovery thread, so changed only while it does not run.
  std::vector<std::weak_ptr<sap::service_browser>> name_sources_;
  InterLayerExchange* address_list_ = nullptr;
};
