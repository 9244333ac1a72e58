// Per-interface façade of the SAP stack: receiver, listener, SDP parsing and
// the callbacks that want to hear about sessions.
#pragma once

#include "sap/sap_listener.h"
#include "sap/udpm_receiver.h"
#include "sdp/session_description.h"

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sap {

// Told about every session of the browsers it is registered with. Owned
// through pointers to the concrete type, hence no virtual destructor.
class browser_callback {
 public:
  virtual void added(boost::shared_ptr<sdp::session_description> description) = 0;
  virtual void removed(boost::shared_ptr<sdp::session_description> description) = 0;

 protected:
  browser_callback() = default;
  browser_callback(const browser_callback&) = default;
  browser_callback& operator=(const browser_callback&) = default;
  ~browser_callback() = default;
};

using callback_list = std::vector<std::weak_ptr<browser_callback>>;

// Erases the entries that point to object; dead entries are stepped over.
void remove_matching(callback_list& list, const std::shared_ptr<browser_callback>& object);

// "sap://" + value.
std::string prefix_value_(const std::string& value);

class service_browser {
 public:
  service_browser(std::shared_ptr<boost::asio::io_context> io, const std::string& interface_address,
                  const std::string& group, int port, long long timeout_ms, bool ignore_own,
                  listener::clock_function clock = {});
  ~service_browser();
  service_browser(const service_browser&) = delete;
  service_browser& operator=(const service_browser&) = delete;

  // Closes the socket and stops the timer; the destructor does it too.
  void stop() { listener_->stop(); }

  // For sessions of one name; an empty name means all sessions. The callback
  // at once hears of every session already known (replay).
  void register_callback(const std::string& name, std::weak_ptr<browser_callback> callback);
  void register_callback(std::weak_ptr<browser_callback> callback);
  void unregister_callback(const std::string& name,
                           const std::weak_ptr<browser_callback>& callback);
  void unregister_callback(const std::weak_ptr<browser_callback>& callback);

  // "sap://" + each session name currently announced.
  std::set<std::string> sdp_sap_ids() const;

  // Whether a session of the listener's table carries this name. Exact (the
  // table's keys are followed, not only added and removed events), so a
  // name stops being announced only when no session of the table uses it.
  bool announces(const std::string& name) const;

  listener& session_listener() { return *listener_; }
  const std::string& interface_address() const { return interface_address_; }

 private:
  void on_session_added(const session& s);
  void on_session_removed(const session& s);
  void name_entered(const std::string& name);
  void name_left(const std::string& name);
  static void notify_added(const callback_list& list,
                           const boost::shared_ptr<sdp::session_description>& description);
  static void notify_removed(const callback_list& list,
                             const boost::shared_ptr<sdp::session_description>& description);

  std::shared_ptr<boost::asio::io_context> io_;
  std::map<std::string, callback_list> callbacks_by_name_;
  callback_list callbacks_all_;
  std::shared_ptr<multicast::receiver> receiver_;
  std::unique_ptr<listener> listener_;
  std::string interface_address_;
  bool ignore_own_;
  std::set<std::string> names_;
  bool names_full_logged_ = false;
  // The name of each session in the listener's table, and how many of them
  // use each name; bounded like the table.
  std::map<std::pair<std::string, int>, std::string> table_names_;
  std::map<std::string, std::size_t> names_in_table_;
  mutable std::mutex names_mutex_;
};

}  // namespace sap
