#include "sdp/attribute.h"
#include "sdp/media_description.h"

#include "tokens.h"

#include "rvlog/rvlog.h"

#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <string_view>
#include <type_traits>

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

using detail::split;
using detail::token_reader;
using detail::whole_unsigned;

// Decoding works on views into the attribute's text; strings are made only
// for what an attribute keeps. A value that cannot be decoded gives a null
// result (the caller logs it), never an exception: malformed announcements
// are ordinary input.
using result = boost::shared_ptr<attribute>;

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A whole number as Boost's lexical conversion reads it (which also takes
// signs and wraps negative values), false when it does not convert.
template <typename T>
bool number(std::string_view text, T& out) {
  if constexpr (std::is_integral_v<T>) {
    // Plain digits, by far the common case: the same result without the
    // converter's machinery.
    if (const auto n = whole_unsigned<T>(text)) {
      out = *n;
      return true;
    }
    if constexpr (std::is_unsigned_v<T> && sizeof(T) < sizeof(unsigned)) {
      // The converter computes narrow types in promoted (signed) ints, which
      // can overflow on input such as ".12345": convert wide, then check.
      // So a negative number is refused here, where the converter would wrap
      // it ("-1" to 65535, "L24/48000/-2" to 65534 channels): a wrapped
      // number is a plainly wrong value, and the attribute is refused instead.
      unsigned wide = 0;
      if (!boost::conversion::try_lexical_convert(std::string(text), wide)) return false;
      if (wide > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(wide);
      return true;
    }
  }
  if constexpr (std::is_floating_point_v<T>) {
    // Digits with an optional fraction: the correctly rounded value, as the
    // converter gives it, without its locale machinery.
    const std::size_t dot = text.find('.');
    if (all_digits(text.substr(0, dot)) &&
        (dot == std::string_view::npos || all_digits(text.substr(dot + 1)))) {
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
      if (error == std::errc() && end == text.data() + text.size()) return true;
    }
  }
  // Everything else, and what the fast paths refuse (out of range), is the
  // converter's to decide.
  return boost::conversion::try_lexical_convert(std::string(text), out);
}

// An identity byte: the low byte of the token's leading hexadecimal digits,
// 0 when it has none ("XY" gives 00, "1G" 01, "D01" 01). A token that is not
// one or two hex digits still gives a byte, so the attribute stands.
std::uint8_t hex_byte(std::string_view text) {
  unsigned value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    value = (value * 16 + digit) & 0xFFu;
  }
  return static_cast<std::uint8_t>(value);
}

std::string float_text(float value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(value));
  return buffer;
}

result rejected(std::string_view name, std::string_view value) {
  return boost::make_shared<basic_attribute>(std::string(name), std::string(value), false);
}

result parse_rtpmap(std::string_view value) {
  const auto t = split<2>(value, "\t ");
  std::uint16_t pt = 0;
  if (t.count < 2 || !number(t[0], pt)) return nullptr;
  const auto parts = split<3>(t[1], "/");
  if (parts.count < 2) return nullptr;
  std::uint16_t channels = 1;
  if (parts.count > 2 && !number(parts[2], channels)) return nullptr;
  return boost::make_shared<rtpmap_attribute>(pt, std::string(parts[0]), std::string(parts[1]),
                                              channels);
}

result parse_framecount(std::string_view value) {
  const auto t = split<2>(value, "\t -");
  std::uint64_t first = 0;
  if (!number(t[0], first)) return nullptr;
  std::uint64_t last = first;
  if (t.count > 1 && !number(t[1], last)) return nullptr;
  return boost::make_shared<framecount_attribute>(first, last);
}

result parse_midi_pre(std::string_view name, std::string_view value) {
  const auto parts = split<2>(value, ";");
  if (parts.count != 2) {
    SDP_LOG_REJECTED(62, "midi-pre attribute invalid: %s\n", std::string(value).c_str());
    return rejected(name, value);
  }
  const auto head = split<2>(parts[0], " ");
  std::uint16_t port = midi_pre_attribute::no_port;
  std::uint32_t identifier = 0;
  if (head.count == 1) {
    if (!number(head[0], identifier)) return nullptr;
  } else if (head.count == 2) {
    std::uint32_t wide = 0;
    if (!number(head[0], wide) || !number(head[1], identifier)) return nullptr;
    port = static_cast<std::uint16_t>(wide & 0xFFFFu);
  } else {
    SDP_LOG_REJECTED(75, "2. midi-pre attribute invalid: %s\n", std::string(value).c_str());
    return rejected(name, value);
  }
  std::vector<std::uint32_t> list;
  token_reader reader(parts[1], " ");
  for (std::string_view token; reader.next(token);) {
    std::uint32_t n = 0;
    if (!number(token, n)) return nullptr;
    list.push_back(n);
  }
  return boost::make_shared<midi_pre_attribute>(port, identifier, std::move(list));
}

result parse_midi_pre2(std::string_view name, std::string_view value) {
  const auto t = split<1>(value, "; ");
  if (t.count < 2) {
    SDP_LOG_REJECTED(111, "midi-pre2 attribute invalid: %s\n", std::string(value).c_str());
    return rejected(name, value);
  }
  std::uint16_t port = 0;
  if (!number(t[0], port)) return nullptr;
  std::vector<midi_pre2_attribute::pair> pairs;
  token_reader reader(value, "; ");
  std::string_view token;
  reader.next(token);  // the port
  while (reader.next(token)) {
    const auto p = split<2>(token, ",");
    if (p.count == 2) {
      std::uint32_t first = 0, second = 0;
      if (!number(p[0], first) || !number(p[1], second)) return nullptr;
      pairs.emplace_back(first, second);
    } else {
      pairs.emplace_back(midi_pre2_attribute::none, midi_pre2_attribute::none);
    }
  }
  return boost::make_shared<midi_pre2_attribute>(port, std::move(pairs));
}

// RFC 7273 section 5.2 names the offset "direct=" with an optional rate; we
// take the second token whatever the first says and ignore the rest.
result parse_mediaclk(std::string_view name, std::string_view value) {
  const auto t = split<2>(value, "\t =");
  if (t.count < 2) {
    SDP_LOG_REJECTED(176, "mediaclk attribute invalid: %s\n", std::string(value).c_str());
    return rejected(name, value);
  }
  std::uint64_t offset = 0;
  if (!number(t[1], offset)) return nullptr;
  return boost::make_shared<AES67_mediaclk_attribute>(offset);
}

// RFC 7273 section 4.8 writes ptp=IEEE1588-2008:<identity>:<domain> with the
// identity as hyphen-separated hex pairs. We split at any of the separators,
// accept "domain-nmbr=" before the domain, and do not check the version.
result parse_ts_refclk(std::string_view name, std::string_view value) {
  const auto t = split<14>(value, "\t -:=");
  if (t.count == 2 && t[0] == "ptp" && t[1] == "traceable") {
    return boost::make_shared<AES67_ts_refclk_attribute>();
  }
  if (t.count < 12) {
    SDP_LOG_REJECTED(196, "ts-refclk attribute invalid: %s\n", std::string(value).c_str());
    return rejected(name, value);
  }
  // Tokens 4 to 11 are the identity bytes; the first one written becomes the
  // least significant byte.
  std::uint64_t gmid = 0;
  for (std::size_t i = 0; i < 8; ++i)
    gmid |= static_cast<std::uint64_t>(hex_byte(t[3 + i])) << (8 * i);
  std::uint32_t domain = 0;
  if (t.count == 12) {
    if (!number(t[11], domain)) return nullptr;
  } else if (t.count == 14 && t[11] == "domain" && t[12] == "nmbr") {
    if (!number(t[13], domain)) return nullptr;
  } else {
    SDP_LOG_REJECTED(219, "ts-refclk attribute invalid: %s\n", std::string(value).c_str());
    return rejected(name, value);
  }
  return boost::make_shared<AES67_ts_refclk_attribute>(gmid, domain);
}

result parse_group(std::string_view name, std::string_view value) {
  const auto t = split<3>(value, "\t ");
  if (t.count != 3 || t[0] != "DUP") {
    SDP_LOG_REJECTED(238, "group attribute invalid or not supported: %s\n",
                     std::string(value).c_str());
    return rejected(name, value);
  }
  return boost::make_shared<group_attribute>(std::string(t[1]), std::string(t[2]));
}

result parse_source_filter(std::string_view name, std::string_view value) {
  std::string_view t[5];
  std::size_t count = 0;
  token_reader reader(value, "\t ");
  for (std::string_view token; reader.next(token);) {
    if (token.empty()) continue;
    if (count < 5) t[count] = token;
    ++count;
  }
  if (count == 5) {
    auto filter = boost::make_shared<source_filter_attribute>(std::string(t[0]), std::string(t[1]),
                                                              std::string(t[2]), std::string(t[3]),
                                                              std::string(t[4]));
    if (filter->valid()) return filter;
  }
  SDP_LOG_REJECTED(261, "source-filter attribute invalid or not supported: %s\n",
                   std::string(value).c_str());
  return rejected(name, value);
}

template <typename A, typename T>
result single_number(std::string_view text) {
  T n{};
  if (!number(text, n)) return nullptr;
  return boost::make_shared<A>(n);
}

result decode(std::string_view name, std::string_view value) {
  if (name == rtpmap_string) return parse_rtpmap(value);
  if (name == sync_time_string) return single_number<sync_time_attribute, std::uint64_t>(value);
  if (name == framecount_string) return parse_framecount(value);
  if (name == midi_pre_string) return parse_midi_pre(name, value);
  if (name == midi_pre2_string) return parse_midi_pre2(name, value);
  if (name == palign_string) {
    return single_number<palign_attribute, std::uint32_t>(split<1>(value, "\t ")[0]);
  }
  if (name == ptime_string) {
    return single_number<AES67_ptime_attribute, float>(split<1>(value, "\t ")[0]);
  }
  if (name == maxptime_string) {
    return single_number<AES67_maxptime_attribute, float>(split<1>(value, "\t ")[0]);
  }
  if (name == mediaclk_string) return parse_mediaclk(name, value);
  if (name == ts_refclk_string) return parse_ts_refclk(name, value);
  if (name == ASIO_clock_string) return single_number<ASIO_clock_attribute, std::uint16_t>(value);
  if (name == group_string) return parse_group(name, value);
  if (name == source_filter_string) return parse_source_filter(name, value);
  // app-meta and every unknown name are kept as they are.
  return boost::make_shared<basic_attribute>(std::string(name), std::string(value), true);
}

}  // namespace

std::string attribute::to_string() const {
  const std::string v = value();
  return v.empty() ? name() : name() + ":" + v;
}

boost::shared_ptr<attribute> attribute::parse(const std::string& text) { return parse(text, {}); }

boost::shared_ptr<attribute> attribute::parse(std::string_view text, parse_from_view) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return boost::make_shared<basic_attribute>(std::string(text), true);
  }
  const std::string_view name = text.substr(0, colon);
  const std::string_view value = text.substr(colon + 1);
  // Announcements come from the network: nothing they hold may escape from
  // here and stop the discovery thread.
  try {
    if (auto decoded = decode(name, value)) return decoded;
  } catch (...) {
  }
  SDP_LOG_REJECTED(269, "exception: %s attribute invalid: %s\n", std::string(name).c_str(),
                   std::string(value).c_str());
  return rejected(name, value);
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

void write_gmid(std::uint64_t gmid, char (&out)[24]) {
  static const char digits[] = "0123456789ABCDEF";
  char* p = out;
  for (int i = 0; i < 8; ++i) {
    const unsigned byte = static_cast<unsigned>((gmid >> (8 * i)) & 0xFFu);
    if (i != 0) *p++ = '-';
    *p++ = digits[byte >> 4];
    *p++ = digits[byte & 0xFu];
  }
  *p = '\0';
}

std::string gmid_to_string(std::uint64_t gmid) {
  char text[24];
  write_gmid(gmid, text);
  return std::string(text, 23);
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
