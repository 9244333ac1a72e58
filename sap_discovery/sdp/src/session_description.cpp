#include "sdp/session_description.h"

#include "tokens.h"

#include "rvlog/rvlog.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sdp {

const std::string crlf = "\r\n";

namespace {

using detail::split;
using detail::whole_unsigned;

}  // namespace

std::optional<std::uint32_t> leading_decimal(const std::string& text) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (n > 0xFFFFFFFFu) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

origin::origin(std::string username, std::string session_id, std::string session_version,
               std::string network_type, std::string address_type, std::string address)
    : username_(std::move(username)),
      session_id_(std::move(session_id)),
      session_version_(std::move(session_version)),
      network_type_(std::move(network_type)),
      address_type_(std::move(address_type)),
      address_(std::move(address)) {}

std::string origin::to_string() const {
  return username_ + " " + session_id_ + " " + session_version_ + " " + network_type_ + " " +
         address_type_ + " " + address_;
}

connection::connection(std::string address_type, std::string address)
    : address_type_(std::move(address_type)), address_(std::move(address)) {}

std::string_view connection::address_without_ttl() const {
  return std::string_view(address_).substr(0, address_.find('/'));
}

std::string connection::to_string() const { return "IN " + address_type_ + " " + address_; }

bandwidth::bandwidth(std::string type, std::uint32_t value)
    : type_(std::move(type)), value_(value) {}

std::string bandwidth::to_string() const { return type_ + ":" + std::to_string(value_); }

time_description::time_description(std::uint64_t start, std::uint64_t stop)
    : start_(start), stop_(stop) {}

std::string time_description::to_string() const {
  return std::to_string(start_) + " " + std::to_string(stop_);
}

media_description::media_description(std::string media_type, std::string port, std::string protocol,
                                     std::string format)
    : media_type_(std::move(media_type)),
      port_(std::move(port)),
      protocol_(std::move(protocol)),
      format_(std::move(format)) {}

std::string media_description::to_string() const {
  std::string out = "m=" + media_type_ + " " + port_ + " " + protocol_ + " " + format_ + crlf;
  if (!information_.empty()) out += "i=" + information_ + crlf;
  if (connection_) out += "c=" + connection_->to_string() + crlf;
  for (const auto& a : attributes_) out += "a=" + a->to_string() + crlf;
  return out;
}

// Lenient where RFC 4566 section 5 is strict: lines may come in any order
// and mandatory ones may be missing, a line of an unknown type is skipped
// (not the whole description), LF alone ends a line, and an "i=" after a
// media line replaces the session's. Only the last media description falls
// back to the session connection (section 5.7 gives it to every media
// description without its own).
boost::shared_ptr<session_description> session_description::parse(const std::string& text) {
  auto desc = boost::make_shared<session_description>();
  boost::shared_ptr<media_description> media;  // the last media section, once there is one
  const std::string_view all(text);

  std::size_t begin = 0;
  while (begin < all.size()) {
    std::size_t end = all.find('\n', begin);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(begin, end - begin);
    begin = end + 1;
    if (line.size() < 2) continue;  // empty lines, and lines too short for a key
    if (line[1] != '=') continue;

    std::string_view value = line.substr(2);
    while (!value.empty() && value.back() == '\r') value.remove_suffix(1);

    switch (line[0]) {
      case 'o': {
        const auto t = split<6>(value, " ");
        desc->origin_ = boost::make_shared<sdp::origin>(std::string(t[0]), std::string(t[1]),
                                                        std::string(t[2]), std::string(t[3]),
                                                        std::string(t[4]), std::string(t[5]));
        break;
      }
      case 's': desc->session_name_.assign(value); break;
      case 'i': desc->information_.assign(value); break;
      case 'c': {
        const auto t = split<3>(value, " ");
        auto c = boost::make_shared<sdp::connection>(std::string(t[1]), std::string(t[2]));
        if (media) {
          media->set_connection(std::move(c));
        } else {
          desc->connection_ = std::move(c);
        }
        break;
      }
      case 'b': {
        const auto t = split<2>(value, ":");
        const auto v = whole_unsigned<std::uint32_t>(t[1]);
        if (!v) break;  // not a number: the line is skipped
        if (media) {
          media->add_bandwidth(bandwidth(std::string(t[0]), *v));
        } else {
          desc->bandwidths_.emplace_back(std::string(t[0]), *v);
        }
        break;
      }
      case 't': {
        const auto t = split<2>(value, " ");
        const auto start = whole_unsigned<std::uint64_t>(t[0]);
        const auto stop = whole_unsigned<std::uint64_t>(t[1]);
        if (start && stop) desc->time_descriptions_.emplace_back(*start, *stop);
        break;
      }
      case 'a': {
        auto a = attribute::parse(value, attribute::parse_from_view{});
        if (media) {
          media->add_attribute(std::move(a));
        } else {
          desc->attributes_.push_back(std::move(a));
        }
        break;
      }
      case 'm': {
        const auto t = split<4>(value, " ");
        media = boost::make_shared<media_description>(std::string(t[0]), std::string(t[1]),
                                                      std::string(t[2]), std::string(t[3]));
        desc->media_descriptions_.push_back(media);
        break;
      }
      default:  // v=, u=, e=, r= and anything unknown
        break;
    }
  }

  // Only the last media section falls back to the session connection.
  if (media && !media->connection() && desc->connection_) media->set_connection(desc->connection_);
  return desc;
}

std::string session_description::to_string() const {
  std::string out = "v=0" + crlf;
  if (origin_) out += "o=" + origin_->to_string() + crlf;
  if (!session_name_.empty()) out += "s=" + session_name_ + crlf;
  if (!information_.empty()) out += "i=" + information_ + crlf;
  if (connection_) out += "c=" + connection_->to_string() + crlf;
  for (const auto& t : time_descriptions_) out += "t=" + t.to_string() + crlf;
  for (const auto& a : attributes_) out += "a=" + a->to_string() + crlf;
  for (const auto& m : media_descriptions_) out += m->to_string();
  return out;
}

void session_description::remove_attribute(attribute_list& list, const std::string& name) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&name](const boost::shared_ptr<attribute>& a) {
                              const std::string n = a->name();
                              rv_log__(RV_LOG_DEBUG, RV_FILE_NAME, 173, "name=%s\n", n.c_str());
                              return n == name;
                            }),
             list.end());
}

bool session_description::compare(const session_description& other, bool ignore_origin,
                                  bool ignore_connection, bool ignore_app_meta) const {
  session_description a = *this;
  session_description b = other;
  if (ignore_origin) {
    a.origin_.reset();
    b.origin_.reset();
  }
  if (ignore_connection) {
    a.connection_.reset();
    b.connection_.reset();
  }
  if (ignore_app_meta) {
    remove_attribute(a.attributes_, app_meta_string);
    remove_attribute(b.attributes_, app_meta_string);
  }
  return a.to_string() == b.to_string();
}

bool operator==(const session_description& a, const session_description& b) {
  return a.to_string() == b.to_string();
}

bool operator!=(const session_description& a, const session_description& b) { return !(a == b); }

}  // namespace sdp
