// The DNS-SD client: one poll thread serving every operation started
// through it. Create it with make_bonjour_client and own it through a
// boost::shared_ptr at once; every operation keeps its client alive.
#pragma once

#include "zeroconf/browser.h"
#include "zeroconf/hostname_browser.h"
#include "zeroconf/service.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace zeroconf {

// Operations return an empty pointer (and log why) when the platform's
// DNS-SD call refuses, e.g. when no daemon is running.
class client : public boost::enable_shared_from_this<client>, private boost::noncopyable {
 public:
  explicit client(int interface_index) : interface_index_(interface_index) {}
  virtual ~client() = default;

  // type "_http._tcp" with subtype "_ravenna" browses that subtype; an empty
  // name filter reports every instance.
  virtual boost::shared_ptr<browser> browse(const std::string& name_filter, const std::string& type,
                                            const std::string& subtype,
                                            const boost::shared_ptr<browser_listener>& listener,
                                            bool reconfirm) = 0;
  // The same in a given domain, always on every interface.
  virtual boost::shared_ptr<browser> browse(const std::string& name_filter, const std::string& type,
                                            const std::string& domain, const std::string& subtype,
                                            const boost::shared_ptr<browser_listener>& listener,
                                            bool reconfirm) = 0;
  // Required by the interface; nothing here calls it yet.
  virtual boost::shared_ptr<hostname_browser> browse_hostname(
      const std::string& hostname,
      const boost::shared_ptr<hostname_browser_listener>& listener) = 0;
  // port in host order; callback gets each state (on the poll thread).
  virtual boost::shared_ptr<service> register_service(const std::string& name,
                                                      const std::string& type, unsigned short port,
                                                      const std::vector<std::string>& subtypes,
                                                      const std::vector<std::string>& txt,
                                                      const service::state_callback& callback) = 0;

  int interface_index() const { return interface_index_; }

 protected:
  int interface_index_;
};

// A client on one interface (0 or negative: all interfaces). The caller
// owns the result and must put it into a boost::shared_ptr at once.
client* make_bonjour_client(int interface_index);

// With a callback: register_service. Without: waits for the first state and
// throws std::runtime_error("Service registration failed.") unless it is
// registered. Never call it on the client's poll thread.
// Required by the interface; nothing here calls it yet.
boost::shared_ptr<service> register_service_sync(const boost::shared_ptr<client>& c,
                                                 const std::string& name, const std::string& type,
                                                 unsigned short port,
                                                 const std::vector<std::string>& subtypes,
                                                 const std::vector<std::string>& txt,
                                                 const service::state_callback& callback);

}  // namespace zeroconf
