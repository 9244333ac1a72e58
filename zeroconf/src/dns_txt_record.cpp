#include "zeroconf/dns_txt_record.h"

#include <algorithm>
#include <new>

namespace zeroconf {

namespace {
// Kept below the 255 a length byte allows (RFC 6763 section 6.1), as the
// record's users expect.
constexpr size_t kMaxString = 127;
// RFC 6763 section 6.2 advises far smaller records (up to 1300 bytes fit
// one packet); this is only the bound past which nothing is built.
constexpr size_t kMaxRecord = 32768;
}  // namespace

dns_txt_records::dns_txt_records(const std::vector<std::string>& strings) {
  size_t total = 0;
  for (const auto& s : strings) {
    if (s.size() > kMaxString) return;
    if (!s.empty()) total += s.size() + 1;
  }
  if (total == 0 || total >= kMaxRecord) return;
  data_.reset(new (std::nothrow) unsigned char[total]);
  if (!data_) return;
  unsigned char* p = data_.get();
  for (const auto& s : strings) {
    if (s.empty()) continue;
    *p++ = static_cast<unsigned char>(s.size());
    p = std::copy(s.begin(), s.end(), p);
  }
  length_ = static_cast<uint16_t>(total);
}

dns_txt_records::~dns_txt_records() {
  data_.reset();
  length_ = 0;
}

}  // namespace zeroconf
