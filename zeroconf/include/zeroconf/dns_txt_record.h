// TXT record data built from strings, for registrations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zeroconf {

// Each non-empty string as a length byte and its bytes. The record stays
// empty when a string is longer than 127 bytes or the whole would reach
// 32768 bytes.
class dns_txt_records {
 public:
  explicit dns_txt_records(const std::vector<std::string>& strings);
  virtual ~dns_txt_records();
  dns_txt_records(const dns_txt_records&) = delete;
  dns_txt_records& operator=(const dns_txt_records&) = delete;

  uint16_t length() const { return length_; }
  // Null when the record is empty.
  const unsigned char* data() const { return data_.get(); }

 private:
  uint16_t length_ = 0;
  std::unique_ptr<unsigned char[]> data_;
};

}  // namespace zeroconf
