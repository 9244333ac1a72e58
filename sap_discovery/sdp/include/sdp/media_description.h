// The parts of a session description: origin, connection, bandwidth, timing
// and the media descriptions ("m=" sections).
#pragma once

#include "sdp/attribute.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sdp {

// Line end of the written form.
extern const std::string crlf;

// The leading decimal digits of text as a number (5004/2 gives 5004).
// Empty when text does not begin with a digit or the number does not fit.
std::optional<std::uint32_t> leading_decimal(const std::string& text);

class origin {
 public:
  origin() = default;
  origin(std::string username, std::string session_id, std::string session_version,
         std::string network_type, std::string address_type, std::string address);

  const std::string& username() const { return username_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& session_version() const { return session_version_; }
  const std::string& network_type() const { return network_type_; }
  const std::string& address_type() const { return address_type_; }
  const std::string& address() const { return address_; }

  // The six fields joined by single blanks.
  std::string to_string() const;

 private:
  std::string username_;
  std::string session_id_;
  std::string session_version_;
  std::string network_type_;
  std::string address_type_;
  std::string address_;
};

class connection {
 public:
  connection() = default;
  connection(std::string address_type, std::string address);

  const std::string& address_type() const { return address_type_; }
  // As written, possibly with "/ttl" and "/count".
  const std::string& address() const { return address_; }
  // The address up to its first "/": 239.1.2.3/32/2 gives 239.1.2.3. A view
  // into the connection, which must outlive it.
  std::string_view address_without_ttl() const;

  // "IN " + address type + " " + address.
  std::string to_string() const;

 private:
  std::string address_type_;
  std::string address_;
};

class bandwidth {
 public:
  bandwidth() = default;
  bandwidth(std::string type, std::uint32_t value);

  const std::string& type() const { return type_; }
  std::uint32_t value() const { return value_; }
  // Bandwidth lines are not written back.
  // Required by the plug-in's interface; nothing here calls it yet.
  std::string to_string() const;

 private:
  std::string type_;
  std::uint32_t value_ = 0;
};

class time_description {
 public:
  time_description() = default;
  time_description(std::uint64_t start, std::uint64_t stop);

  std::uint64_t start() const { return start_; }
  std::uint64_t stop() const { return stop_; }
  std::string to_string() const;

 private:
  std::uint64_t start_ = 0;
  std::uint64_t stop_ = 0;
};

class media_description {
 public:
  media_description() = default;
  media_description(std::string media_type, std::string port, std::string protocol,
                    std::string format);

  const std::string& media_type() const { return media_type_; }
  // As written, with any "/count".
  const std::string& port() const { return port_; }
  // The port's leading digits; empty when the port text is not a number.
  std::optional<std::uint32_t> port_number() const { return leading_decimal(port_); }
  const std::string& protocol() const { return protocol_; }
  // The first format of the media line only.
  const std::string& format() const { return format_; }
  const std::string& information() const { return information_; }
  // Null when the media has no connection of its own (nor inherited).
  const boost::shared_ptr<sdp::connection>& connection() const { return connection_; }
  const std::vector<bandwidth>& bandwidths() const { return bandwidths_; }
  const attribute_list& attributes() const { return attributes_; }

  void set_connection(boost::shared_ptr<sdp::connection> c) { connection_ = std::move(c); }
  void add_bandwidth(bandwidth b) { bandwidths_.push_back(std::move(b)); }
  void add_attribute(boost::shared_ptr<attribute> a) { attributes_.push_back(std::move(a)); }

  // "m=", "i=", "c=" and "a=" lines, each ended by crlf.
  std::string to_string() const;

 private:
  std::string media_type_;
  std::string port_;
  std::string protocol_;
  std::string format_;
  std::string information_;
  boost::shared_ptr<sdp::connection> connection_;
  std::vector<bandwidth> bandwidths_;
  attribute_list attributes_;
};

}  // namespace sdp
