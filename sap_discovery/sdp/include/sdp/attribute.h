// SDP attribute lines ("a=" lines). Fourteen well-known names decode into
// typed objects; everything else, and every value that does not decode, is
// kept as a basic_attribute with its raw name and value text.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sdp {

// The names of the typed attributes, compared exactly (case included).
extern const std::string rtpmap_string;
extern const std::string sync_time_string;
extern const std::string framecount_string;
extern const std::string midi_pre_string;
extern const std::string midi_pre2_string;
extern const std::string app_meta_string;
extern const std::string palign_string;
extern const std::string ptime_string;
extern const std::string maxptime_string;
extern const std::string mediaclk_string;
extern const std::string ts_refclk_string;
extern const std::string ASIO_clock_string;
extern const std::string group_string;
extern const std::string source_filter_string;

class attribute {
 public:
  explicit attribute(bool valid) : valid_(valid) {}
  virtual ~attribute() = default;

  virtual std::string name() const = 0;
  virtual std::string value() const = 0;

  // False when the line was rejected and kept only as raw text.
  bool valid() const { return valid_; }
  // name, then ":" and value when the value is not empty.
  std::string to_string() const;

  // text is what follows "a=". Never returns null and never throws: a value
  // that cannot be decoded becomes an invalid basic_attribute (and a log line).
  static boost::shared_ptr<attribute> parse(const std::string& text);
  // The same for a view into a larger text (the description parser's).
  struct parse_from_view {};
  static boost::shared_ptr<attribute> parse(std::string_view text, parse_from_view);

 protected:
  attribute(const attribute&) = default;
  attribute& operator=(const attribute&) = default;

 private:
  bool valid_;
};

using attribute_list = std::vector<boost::shared_ptr<attribute>>;

class basic_attribute : public attribute {
 public:
  basic_attribute(std::string name, bool valid);
  basic_attribute(std::string name, std::string value, bool valid);

  std::string name() const override { return name_; }
  std::string value() const override { return value_; }

 private:
  std::string name_;
  std::string value_;
};

class rtpmap_attribute : public attribute {
 public:
  rtpmap_attribute(std::uint16_t payload_type, std::string encoding, std::string clock_rate,
                   std::uint16_t channel_count);

  std::string name() const override { return rtpmap_string; }
  std::string value() const override;

  std::uint16_t payload_type() const { return payload_type_; }
  const std::string& encoding() const { return encoding_; }
  // The clock rate exactly as written.
  const std::string& sample_rate() const { return clock_rate_; }
  // The clock rate's leading decimal digits as a number; empty when the text
  // does not begin with a digit or the number does not fit.
  std::optional<std::uint32_t> clock_rate() const;
  // 0 when the line wrote no count (the parser then stores 1).
  std::uint16_t channel_count() const { return channel_count_; }

 private:
  std::uint16_t payload_type_;
  std::string encoding_;
  std::string clock_rate_;
  std::uint16_t channel_count_;
};

class sync_time_attribute : public attribute {
 public:
  explicit sync_time_attribute(std::uint64_t time);
  std::string name() const override { return sync_time_string; }
  std::string value() const override;
  std::uint64_t time() const { return time_; }

 private:
  std::uint64_t time_;
};

class framecount_attribute : public attribute {
 public:
  framecount_attribute(std::uint64_t first, std::uint64_t last);
  std::string name() const override { return framecount_string; }
  std::string value() const override;
  std::uint64_t first() const { return first_; }
  std::uint64_t last() const { return last_; }

 private:
  std::uint64_t first_;
  std::uint64_t last_;
};

class midi_pre_attribute : public attribute {
 public:
  static constexpr std::uint16_t no_port = 65535;
  static constexpr std::uint16_t default_midi_port = 5040;

  midi_pre_attribute(std::uint16_t port, std::uint32_t identifier, std::vector<std::uint32_t> list);
  std::string name() const override { return midi_pre_string; }
  std::string value() const override;
  std::uint16_t port() const { return port_; }
  std::uint32_t identifier() const { return identifier_; }
  const std::vector<std::uint32_t>& list() const { return list_; }
  // The port, or 5040 when none was written.
  std::uint16_t midi_port() const { return port_ == no_port ? default_midi_port : port_; }

 private:
  std::uint16_t port_;
  std::uint32_t identifier_;
  std::vector<std::uint32_t> list_;
};

class midi_pre2_attribute : public attribute {
 public:
  using pair = std::pair<std::uint32_t, std::uint32_t>;
  // A malformed pair is kept as (none, none) and prints as nothing.
  static constexpr std::uint32_t none = 4294967295u;

  midi_pre2_attribute(std::uint16_t port, std::vector<pair> pairs);
  std::string name() const override { return midi_pre2_string; }
  std::string value() const override;
  std::uint16_t port() const { return port_; }
  const std::vector<pair>& pairs() const { return pairs_; }

 private:
  std::uint16_t port_;
  std::vector<pair> pairs_;
};

class app_meta_attribute : public attribute {
 public:
  explicit app_meta_attribute(std::string value);
  std::string name() const override { return app_meta_string; }
  std::string value() const override { return value_; }

 private:
  std::string value_;
};

class palign_attribute : public attribute {
 public:
  explicit palign_attribute(std::uint32_t value);
  std::string name() const override { return palign_string; }
  std::string value() const override;
  std::uint32_t palign() const { return value_; }

 private:
  std::uint32_t value_;
};

class AES67_ptime_attribute : public attribute {
 public:
  explicit AES67_ptime_attribute(float ms);
  std::string name() const override { return ptime_string; }
  std::string value() const override;
  float ptime() const { return ms_; }

 private:
  float ms_;
};

class AES67_maxptime_attribute : public attribute {
 public:
  explicit AES67_maxptime_attribute(float ms);
  std::string name() const override { return maxptime_string; }
  std::string value() const override;
  float maxptime() const { return ms_; }

 private:
  float ms_;
};

class AES67_mediaclk_attribute : public attribute {
 public:
  explicit AES67_mediaclk_attribute(std::uint64_t offset);
  std::string name() const override { return mediaclk_string; }
  std::string value() const override;
  std::uint64_t offset() const { return offset_; }

 private:
  std::uint64_t offset_;
};

class AES67_ts_refclk_attribute : public attribute {
 public:
  // The traceable kind: identity 0, domain 0.
  AES67_ts_refclk_attribute();
  // gmid holds the first identity byte written in the SDP as its least
  // significant byte.
  AES67_ts_refclk_attribute(std::uint64_t gmid, std::uint32_t domain);

  std::string name() const override { return ts_refclk_string; }
  std::string value() const override;
  bool traceable() const { return traceable_; }
  std::uint32_t domain() const { return domain_; }
  std::uint64_t GMID() const { return gmid_; }
  // The identity as written in the SDP: eight upper-case hex pairs joined
  // by "-", e.g. 39-A7-94-FF-FE-07-CB-D0.
  std::string GMID_text() const;

 private:
  bool traceable_;
  std::uint32_t domain_;
  std::uint64_t gmid_;
};

// Eight upper-case hex pairs joined by "-", least significant byte first.
std::string gmid_to_string(std::uint64_t gmid);
// The same 23 characters and a NUL into out.
void write_gmid(std::uint64_t gmid, char (&out)[24]);

class ASIO_clock_attribute : public attribute {
 public:
  explicit ASIO_clock_attribute(std::uint16_t value);
  std::string name() const override { return ASIO_clock_string; }
  std::string value() const override;
  std::uint16_t clock() const { return value_; }

 private:
  std::uint16_t value_;
};

class group_attribute : public attribute {
 public:
  // Blanks in a tag are replaced by "_".
  group_attribute(std::string tag1, std::string tag2);
  std::string name() const override { return group_string; }
  std::string value() const override;
  const std::string& tag1() const { return tag1_; }
  const std::string& tag2() const { return tag2_; }

 private:
  std::string tag1_;
  std::string tag2_;
};

class source_filter_attribute : public attribute {
 public:
  // Valid only for an "incl IN IP4" filter.
  source_filter_attribute(std::string filter_mode, std::string network_type,
                          std::string address_type, std::string destination_address,
                          std::string source_address);
  std::string name() const override { return source_filter_string; }
  std::string value() const override;
  const std::string& filter_mode() const { return filter_mode_; }
  const std::string& network_type() const { return network_type_; }
  const std::string& address_type() const { return address_type_; }
  const std::string& destination_address() const { return destination_address_; }
  const std::string& source_address() const { return source_address_; }

 private:
  std::string filter_mode_;
  std::string network_type_;
  std::string address_type_;
  std::string destination_address_;
  std::string source_address_;
};

}  // namespace sdp
