#include "sdp/attribute.h"
#include "sdp/media_description.h"

#include "rvlog/rvlog.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

// Rejections are logged with fixed line numbers rather than __LINE__, so the
// log lines that people filter on stay the same when this file changes.
#define SDP_LOG_REJECTED(line, ...) rv_log__(RV_LOG_ERROR, RV_FILE_NAME, (line), __VA_ARGS__)

namespace sdp {

const std::string rtpmap_string = "rtpmap";
const std::string sync_time_string = "sync-time";
const std::string framecount_string = "framecount";
const std::string midi_pre_string = "midi-pre";
const std::string midi_pre2_string = "midi-pre2";
const std::string app_meta_string = "app-meta";
const std::string palign_string = "palign";
const std::string ptime_string = "ptime";
const std::string maxptime_string = "maxptime";
const std::string mediaclk_string = "mediaclk";
const std::string ts_refclk_string = "ts-refclk";
const std::string ASIO_clock_string = "ASIO-clock";
const std::string group_string = "group";
const std::string source_filter_string = "source-filter";

namespace {

// A value that cannot be decoded; caught in attribute::parse.
struct undecodable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using tokens = std::vector<std::string>;

// Splits at any of the separators, runs counting as one. A leading (or
// trailing) separator still yields an empty first (or last) token.
tokens split(const std::string& text, const char* separators) {
  tokens out;
  boost::algorithm::split(out, text, boost::algorithm::is_any_of(separators),
                          boost::algorithm::token_compress_on);
  return out;
}

template <typename T>
T number(const std::string& text) {
  if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) < sizeof(unsigned)) {
    // Boost's converter computes narrow types in promoted (signed) ints,
    // which can overflow on input such as ".12345": convert wide, then
    // check the range.
    const auto wide = boost::lexical_cast<unsigned>(text);
    if (wide > std::numeric_limits<T>::max())
      throw boost::bad_lexical_cast(typeid(std::string), typeid(T));
    return static_cast<T>(wide);
  } else {
    return boost::lexical_cast<T>(text);
  }
}

std::uint8_t hex_byte(const std::string& text) {
  if (text.empty() || text.size() > 2) throw undecodable("identity byte");
  unsigned value = 0;
  for (char c : text) {
    value *= 16;
    if (c >= '0' && c <= '9') {
      value += static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value += static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value += static_cast<unsigned>(c - 'A' + 10);
    } else {
      throw undecodable("identity byte");
    }
  }
  return static_cast<std::uint8_t>(value);
}

std::string float_text(float value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(value));
  return buffer;
}

boost::shared_ptr<attribute> rejected(const std::string& name, const std::string& value) {
  return boost::make_shared<basic_attribute>(name, value, false);
}

boost::shared_ptr<attribute> parse_rtpmap(const std::string& value) {
  const tokens t = split(value, "\t ");
  if (t.size() < 2) throw undecodable("rtpmap without encoding");
  const auto pt = number<std::uint16_t>(t[0]);
  const tokens parts = split(t[1], "/");
  if (parts.size() < 2) throw undecodable("rtpmap without clock rate");
  const std::uint16_t channels = parts.size() > 2 ? number<std::uint16_t>(parts[2]) : 1;
  return boost::make_shared<rtpmap_attribute>(pt, parts[0], parts[1], channels);
}

boost::shared_ptr<attribute> parse_framecount(const std::string& value) {
  const tokens t = split(value, "\t -");
  const auto first = number<std::uint64_t>(t[0]);
  const auto last = t.size() > 1 ? number<std::uint64_t>(t[1]) : first;
  return boost::make_shared<framecount_attribute>(first, last);
}

boost::shared_ptr<attribute> parse_midi_pre(const std::string& name, const std::string& value) {
  const tokens parts = split(value, ";");
  if (parts.size() != 2) {
    SDP_LOG_REJECTED(62, "midi-pre attribute invalid: %s\n", value.c_str());
    return rejected(name, value);
  }
  const tokens head = split(parts[0], " ");
  std::uint16_t port = midi_pre_attribute::no_port;
  std::uint32_t identifier = 0;
  if (head.size() == 1) {
    identifier = number<std::uint32_t>(head[0]);
  } else if (head.size() == 2) {
    port = static_cast<std::uint16_t>(number<std::uint32_t>(head[0]) & 0xFFFFu);
    identifier = number<std::uint32_t>(head[1]);
  } else {
    SDP_LOG_REJECTED(75, "2. midi-pre attribute invalid: %s\n", value.c_str());
    return rejected(name, value);
  }
  std::vector<std::uint32_t> list;
  for (const std::string& token : split(parts[1], " "))
    list.push_back(number<std::uint32_t>(token));
  return boost::make_shared<midi_pre_attribute>(port, identifier, std::move(list));
}

boost::shared_ptr<attribute> parse_midi_pre2(const std::string& name, const std::string& value) {
  const tokens t = split(value, "; ");
  if (t.size() < 2) {
    SDP_LOG_REJECTED(111, "midi-pre2 attribute invalid: %s\n", value.c_str());
    return rejected(name, value);
  }
  const auto port = number<std::uint16_t>(t[0]);
  std::vector<midi_pre2_attribute::pair> pairs;
  for (std::size_t i = 1; i < t.size(); ++i) {
    const tokens p = split(t[i], ",");
    if (p.size() == 2) {
      pairs.emplace_back(number<std::uint32_t>(p[0]), number<std::uint32_t>(p[1]));
    } else {
      pairs.emplace_back(midi_pre2_attribute::none, midi_pre2_attribute::none);
    }
  }
  return boost::make_shared<midi_pre2_attribute>(port, std::move(pairs));
}

boost::shared_ptr<attribute> parse_mediaclk(const std::string& name, const std::string& value) {
  const tokens t = split(value, "\t =");
  if (t.size() < 2) {
    SDP_LOG_REJECTED(176, "mediaclk attribute invalid: %s\n", value.c_str());
    return rejected(name, value);
  }
  return boost::make_shared<AES67_mediaclk_attribute>(number<std::uint64_t>(t[1]));
}

boost::shared_ptr<attribute> parse_ts_refclk(const std::string& name, const std::string& value) {
  const tokens t = split(value, "\t -:=");
  if (t.size() == 2 && t[0] == "ptp" && t[1] == "traceable") {
    return boost::make_shared<AES67_ts_refclk_attribute>();
  }
  if (t.size() < 12) {
    SDP_LOG_REJECTED(196, "ts-refclk attribute invalid: %s\n", value.c_str());
    return rejected(name, value);
  }
  // Tokens 4 to 11 are the identity bytes; the first one written becomes the
  // least significant byte.
  std::uint64_t gmid = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    gmid |= static_cast<std::uint64_t>(hex_byte(t[3 + i])) << (8 * i);
  }
  std::uint32_t domain = 0;
  if (t.size() == 12) {
    domain = number<std::uint32_t>(t[11]);
  } else if (t.size() == 14 && t[11] == "domain" && t[12] == "nmbr") {
    domain = number<std::uint32_t>(t[13]);
  } else {
    SDP_LOG_REJECTED(219, "ts-refclk attribute invalid: %s\n", value.c_str());
    return rejected(name, value);
  }
  return boost::make_shared<AES67_ts_refclk_attribute>(gmid, domain);
}

boost::shared_ptr<attribute> parse_group(const std::string& name, const std::string& value) {
  const tokens t = split(value, "\t ");
  if (t.size() != 3 || t[0] != "DUP") {
    SDP_LOG_REJECTED(238, "group attribute invalid or not supported: %s\n", value.c_str());
    return rejected(name, value);
  }
  return boost::make_shared<group_attribute>(t[1], t[2]);
}

boost::shared_ptr<attribute> parse_source_filter(const std::string& name,
                                                 const std::string& value) {
  tokens t = split(value, "\t ");
  t.erase(std::remove(t.begin(), t.end(), std::string()), t.end());
  if (t.size() == 5) {
    auto filter = boost::make_shared<source_filter_attribute>(t[0], t[1], t[2], t[3], t[4]);
    if (filter->valid()) return filter;
  }
  SDP_LOG_REJECTED(261, "source-filter attribute invalid or not supported: %s\n", value.c_str());
  return rejected(name, value);
}

boost::shared_ptr<attribute> decode(const std::string& name, const std::string& value) {
  if (name == rtpmap_string) return parse_rtpmap(value);
  if (name == sync_time_string) {
    return boost::make_shared<sync_time_attribute>(number<std::uint64_t>(value));
  }
  if (name == framecount_string) return parse_framecount(value);
  if (name == midi_pre_string) return parse_midi_pre(name, value);
  if (name == midi_pre2_string) return parse_midi_pre2(name, value);
  if (name == palign_string) {
    return boost::make_shared<palign_attribute>(number<std::uint32_t>(split(value, "\t ")[0]));
  }
  if (name == ptime_string) {
    return boost::make_shared<AES67_ptime_attribute>(number<float>(split(value, "\t ")[0]));
  }
  if (name == maxptime_string) {
    return boost::make_shared<AES67_maxptime_attribute>(number<float>(split(value, "\t ")[0]));
  }
  if (name == mediaclk_string) return parse_mediaclk(name, value);
  if (name == ts_refclk_string) return parse_ts_refclk(name, value);
  if (name == ASIO_clock_string) {
    return boost::make_shared<ASIO_clock_attribute>(number<std::uint16_t>(value));
  }
  if (name == group_string) return parse_group(name, value);
  if (name == source_filter_string) return parse_source_filter(name, value);
  // app-meta and every unknown name are kept as they are.
  return boost::make_shared<basic_attribute>(name, value, true);
}

}  // namespace

std::string attribute::to_string() const {
  const std::string v = value();
  return v.empty() ? name() : name() + ":" + v;
}

boost::shared_ptr<attribute> attribute::parse(const std::string& text) {
  const std::string::size_type colon = text.find(':');
  if (colon == std::string::npos) return boost::make_shared<basic_attribute>(text, true);
  const std::string name = text.substr(0, colon);
  const std::string value = text.substr(colon + 1);
  // Announcements come from the network: nothing they hold may escape from
  // here and stop the discovery thread.
  try {
    return decode(name, value);
  } catch (...) {
    SDP_LOG_REJECTED(269, "exception: %s attribute invalid: %s\n", name.c_str(), value.c_str());
    return rejected(name, value);
  }
}

basic_attribute::basic_attribute(std::string name, bool valid)
    : attribute(valid), name_(std::move(name)) {}

basic_attribute::basic_attribute(std::string name, std::string value, bool valid)
    : attribute(valid), name_(std::move(name)), value_(std::move(value)) {}

rtpmap_attribute::rtpmap_attribute(std::uint16_t payload_type, std::string encoding,
                                   std::string clock_rate, std::uint16_t channel_count)
    : attribute(true),
      payload_type_(payload_type),
      encoding_(std::move(encoding)),
      clock_rate_(std::move(clock_rate)),
      channel_count_(channel_count) {}

std::string rtpmap_attribute::value() const {
  std::string v = std::to_string(payload_type_) + " " + encoding_ + "/" + clock_rate_;
  if (channel_count_ != 0) v += "/" + std::to_string(channel_count_);
  return v;
}

std::optional<std::uint32_t> rtpmap_attribute::clock_rate() const {
  return leading_decimal(clock_rate_);
}

sync_time_attribute::sync_time_attribute(std::uint64_t time) : attribute(true), time_(time) {}

std::string sync_time_attribute::value() const { return std::to_string(time_); }

framecount_attribute::framecount_attribute(std::uint64_t first, std::uint64_t last)
    : attribute(true), first_(first), last_(last) {}

std::string framecount_attribute::value() const {
  std::string v = std::to_string(first_);
  if (last_ != first_) v += "-" + std::to_string(last_);
  return v;
}

midi_pre_attribute::midi_pre_attribute(std::uint16_t port, std::uint32_t identifier,
                                       std::vector<std::uint32_t> list)
    : attribute(true), port_(port), identifier_(identifier), list_(std::move(list)) {}

std::string midi_pre_attribute::value() const {
  std::string v = std::to_string(port_) + " " + std::to_string(identifier_) + ";";
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (i != 0) v += " ";
    v += std::to_string(list_[i]);
  }
  return v;
}

midi_pre2_attribute::midi_pre2_attribute(std::uint16_t port, std::vector<pair> pairs)
    : attribute(true), port_(port), pairs_(std::move(pairs)) {}

std::string midi_pre2_attribute::value() const {
  std::string v = std::to_string(port_) + " ";
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (i != 0) v += ";";
    if (pairs_[i].first == none) continue;
    v += std::to_string(pairs_[i].first) + "," + std::to_string(pairs_[i].second);
  }
  return v;
}

app_meta_attribute::app_meta_attribute(std::string value)
    : attribute(true), value_(std::move(value)) {}

palign_attribute::palign_attribute(std::uint32_t value) : attribute(true), value_(value) {}

std::string palign_attribute::value() const { return std::to_string(value_); }

AES67_ptime_attribute::AES67_ptime_attribute(float ms) : attribute(true), ms_(ms) {}

std::string AES67_ptime_attribute::value() const { return float_text(ms_); }

AES67_maxptime_attribute::AES67_maxptime_attribute(float ms) : attribute(true), ms_(ms) {}

std::string AES67_maxptime_attribute::value() const { return float_text(ms_); }

AES67_mediaclk_attribute::AES67_mediaclk_attribute(std::uint64_t offset)
    : attribute(true), offset_(offset) {}

std::string AES67_mediaclk_attribute::value() const { return "direct=" + std::to_string(offset_); }

AES67_ts_refclk_attribute::AES67_ts_refclk_attribute()
    : attribute(true), traceable_(true), domain_(0), gmid_(0) {}

AES67_ts_refclk_attribute::AES67_ts_refclk_attribute(std::uint64_t gmid, std::uint32_t domain)
    : attribute(true), traceable_(false), domain_(domain), gmid_(gmid) {}

std::string gmid_to_string(std::uint64_t gmid) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(23);
  for (int i = 0; i < 8; ++i) {
    const unsigned byte = static_cast<unsigned>((gmid >> (8 * i)) & 0xFFu);
    if (i != 0) text += '-';
    text += digits[byte >> 4];
    text += digits[byte & 0xFu];
  }
  return text;
}

std::string AES67_ts_refclk_attribute::GMID_text() const { return gmid_to_string(gmid_); }

std::string AES67_ts_refclk_attribute::value() const {
  if (traceable_) return "ptp=traceable";
  return "ptp=IEEE1588-2008:" + gmid_to_string(gmid_) + ":" + std::to_string(domain_);
}

ASIO_clock_attribute::ASIO_clock_attribute(std::uint16_t value) : attribute(true), value_(value) {}

std::string ASIO_clock_attribute::value() const { return std::to_string(value_); }

group_attribute::group_attribute(std::string tag1, std::string tag2)
    : attribute(true), tag1_(std::move(tag1)), tag2_(std::move(tag2)) {
  std::replace(tag1_.begin(), tag1_.end(), ' ', '_');
  std::replace(tag2_.begin(), tag2_.end(), ' ', '_');
}

std::string group_attribute::value() const { return "DUP " + tag1_ + " " + tag2_; }

source_filter_attribute::source_filter_attribute(std::string filter_mode, std::string network_type,
                                                 std::string address_type,
                                                 std::string destination_address,
                                                 std::string source_address)
    : attribute(filter_mode == "incl" && network_type == "IN" && address_type == "IP4"),
      filter_mode_(std::move(filter_mode)),
      network_type_(std::move(network_type)),
      address_type_(std::move(address_type)),
      destination_address_(std::move(destination_address)),
      source_address_(std::move(source_address)) {}

std::string source_filter_attribute::value() const {
  return " " + filter_mode_ + " " + network_type_ + " " + address_type_ + " " +
         destination_address_ + " " + source_address_;
}

}  // namespace sdp
