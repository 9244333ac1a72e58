#include "sap/sap_browser.h"

#include "rvlog/rvlog.h"

#include <algorithm>
#include <exception>

namespace sap {

void remove_matching(callback_list& list, const std::shared_ptr<browser_callback>& object) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::weak_ptr<browser_callback>& entry) {
                              auto alive = entry.lock();
                              return alive && alive == object;
                            }),
             list.end());
}

std::string prefix_value_(const std::string& value) { return "sap://" + value; }

service_browser::service_browser(std::shared_ptr<boost::asio::io_context> io,
                                 const std::string& interface_address, const std::string& group,
                                 int port, long long timeout_ms, bool ignore_own,
                                 listener::clock_function clock)
    : io_(io),
      receiver_(std::make_shared<multicast::receiver>("", group, port, interface_address, io)),
      interface_address_(interface_address),
      ignore_own_(ignore_own) {
  listener_ = std::make_unique<listener>(receiver_, timeout_ms, group, port, std::move(clock));
  listener_->added().connect([this](const session& s) { on_session_added(s); });
  listener_->removed().connect([this](const session& s) { on_session_removed(s); });
}

service_browser::~service_browser() {
  // The listener goes first: it stops the receiver and the timer, so no
  // handler can run into the members below.
  listener_.reset();
}

namespace {

// Hands the description to each live callback; a callback's failure is
// logged and the others still hear of it.
void notify(const callback_list& list,
            const boost::shared_ptr<sdp::session_description>& description,
            void (browser_callback::*event)(boost::shared_ptr<sdp::session_description>),
            const char* what) {
  for (const auto& weak : list) {
    auto callback = weak.lock();
    if (!callback) continue;
    try {
      ((*callback).*event)(description);
    } catch (const std::exception& e) {
      RV_LOG(RV_LOG_ERROR, "sap::service_browser: %s handler failed: %s\n", what, e.what());
    } catch (...) {
      RV_LOG(RV_LOG_ERROR, "sap::service_browser: %s handler failed\n", what);
    }
  }
}

}  // namespace

void service_browser::notify_added(const callback_list& list,
                                   const boost::shared_ptr<sdp::session_description>& description) {
  notify(list, description, &browser_callback::added, "added");
}

void service_browser::notify_removed(
    const callback_list& list, const boost::shared_ptr<sdp::session_description>& description) {
  notify(list, description, &browser_callback::removed, "removed");
}

void service_browser::name_entered(const std::string& name) { ++names_in_table_[name]; }

void service_browser::name_left(const std::string& name) {
  auto count = names_in_table_.find(name);
  if (count != names_in_table_.end() && --count->second == 0) names_in_table_.erase(count);
}

bool service_browser::announces(const std::string& name) const {
  std::lock_guard<std::mutex> lock(names_mutex_);
  return names_in_table_.count(name) != 0;
}

void service_browser::on_session_added(const session& s) {
  const auto description = sdp::session_description::parse(s.sdp);
  if (!description) return;
  const std::string& name = description->session_name();
  {
    std::lock_guard<std::mutex> lock(names_mutex_);
    // The listener has stored the session under its key: a changed
    // announcement may carry another name.
    auto entry = table_names_.find(s.uid());
    if (entry == table_names_.end()) {
      table_names_.emplace(s.uid(), name);
      name_entered(name);
    } else if (entry->second != name) {
      name_left(entry->second);
      entry->second = name;
      name_entered(name);
    }
    // Our own sessions count as live names but are neither listed nor reported.
    if (ignore_own_ && s.source == interface_address_) return;
    if (names_.size() < max_table_entries || names_.count(name)) {
      names_.insert(name);
    } else if (!names_full_logged_) {
      RV_LOG(RV_LOG_WARNING, "sap::service_browser: %zu session names known, no more kept\n",
             names_.size());
      names_full_logged_ = true;
    }
  }
  // Looked up only: an entry per name ever announced would grow without bound.
  auto by_name = callbacks_by_name_.find(name);
  if (by_name != callbacks_by_name_.end()) notify_added(by_name->second, description);
  notify_added(callbacks_all_, description);
}

void service_browser::on_session_removed(const session& s) {
  const auto description = sdp::session_description::parse(s.sdp);
  if (!description) return;
  const std::string& name = description->session_name();
  {
    std::lock_guard<std::mutex> lock(names_mutex_);
    // Deletions and expiry both leave the table; a deletion of an unknown
    // key changes nothing there.
    auto entry = table_names_.find(s.uid());
    if (entry != table_names_.end()) {
      name_left(entry->second);
      table_names_.erase(entry);
    }
    names_.erase(name);
    if (names_.size() < max_table_entries) names_full_logged_ = false;
  }
  if (ignore_own_ && s.source == interface_address_) return;
  auto by_name = callbacks_by_name_.find(name);
  if (by_name != callbacks_by_name_.end()) notify_removed(by_name->second, description);
  notify_removed(callbacks_all_, description);
}

void service_browser::register_callback(const std::string& name,
                                        std::weak_ptr<browser_callback> callback) {
  auto alive = callback.lock();
  if (!alive) return;
  if (name.empty()) {
    register_callback(std::move(callback));
    return;
  }
  callbacks_by_name_[name].push_back(callback);
  for (const session& s : listener_->sessions()) {
    const auto description = sdp::session_description::parse(s.sdp);
    if (description && description->session_name() == name) {
      notify_added(callback_list{callback}, description);
    }
  }
}

void service_browser::register_callback(std::weak_ptr<browser_callback> callback) {
  auto alive = callback.lock();
  if (!alive) return;
  callbacks_all_.push_back(callback);
  for (const session& s : listener_->sessions()) {
    const auto description = sdp::session_description::parse(s.sdp);
    if (description) notify_added(callback_list{callback}, description);
  }
}

void service_browser::unregister_callback(const std::string& name,
                                          const std::weak_ptr<browser_callback>& callback) {
  auto object = callback.lock();
  if (!object) return;
  auto found = callbacks_by_name_.find(name);
  if (found != callbacks_by_name_.end()) remove_matching(found->second, object);
}

void service_browser::unregister_callback(const std::weak_ptr<browser_callback>& callback) {
  auto object = callback.lock();
  if (!object) return;
  for (auto& entry : callbacks_by_name_) remove_matching(entry.second, object);
  remove_matching(callbacks_all_, object);
}

std::set<std::string> service_browser::sdp_sap_ids() const {
  std::lock_guard<std::mutex> lock(names_mutex_);
  std::set<std::string> ids;
  for (const auto& name : names_) ids.insert(prefix_value_(name));
  return ids;
}

}  // namespace sap
