// The object behind the discovery plug-in's handle: one SAP browser per IPv4
// interface address on one I/O thread ("DiscoverySap"), and the translation
// of every reported session into the engine's Add and Remove messages.
#pragma once

#include "DiscoverySap_interface.h"
#include "InterLayerExchange.h"
#include "discovery_messages.h"
#include "sap/sap_browser.h"
#include "sdp/session_description.h"
#include "session_id_table.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  using report_function =
      std::optional<std::string> (DiscoverySap::*)(const sdp::session_description&);
  // Either event: a line on standard output, then the started instance's
  // report; a failure is logged ("<what> not reported"), never thrown back
  // into the browser.
  void forward(const boost::shared_ptr<sdp::session_description>& description, const char* event,
               report_function report, const char* what);

  std::string name_;
  std::string filter_;
};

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
  void set_max_session_ids(std::size_t n) { session_ids_.set_bound(n); }
  std::int32_t next_id() const { return next_id_; }
  std::size_t session_id_count() const { return session_ids_.size(); }
  bool started() const { return static_cast<bool>(io_); }

 private:
  void deliver(const std::string& text);
  // A session of this name is in a browser's table.
  bool live(const std::string& name) const;

  void* context_ = nullptr;
  std::int32_t next_id_ = 0;
  EngineCallback callback_ = nullptr;
  std::mutex callback_mutex_;  // the engine may re-register while messages flow
  std::shared_ptr<boost::asio::io_context> io_;
  std::shared_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::shared_ptr<std::thread> thread_;
  std::vector<std::shared_ptr<sap::service_browser>> browsers_;
  std::vector<std::shared_ptr<cmd_browser_callback>> callbacks_;
  session_id_table session_ids_;
  // The browsers whose tables say which names are live; read on the
  // discovery thread, so changed only while it does not run.
  std::vector<std::weak_ptr<sap::service_browser>> name_sources_;
  InterLayerExchange* address_list_ = nullptr;
};
