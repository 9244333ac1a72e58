#include "sap/sap_packet.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <streambuf>

namespace sap {

namespace {

constexpr std::uint8_t kVersionShift = 5;
constexpr std::uint8_t kAddressTypeBit = 0x10;
constexpr std::uint8_t kMessageTypeBit = 0x04;
constexpr std::uint8_t kEncryptedBit = 0x02;
constexpr std::uint8_t kCompressedBit = 0x01;
// The payload type is looked for in at most this many bytes.
constexpr std::size_t kMaxPayloadTypeScan = 1023;
// What is read as payload when the datagram's size is not known.
constexpr std::size_t kUnknownSizePayload = 1024;

// What a packet can span: header, IPv6 source, the largest authentication
// data, the payload type scan and the payload.
constexpr std::size_t kMaxHeaderBytes = 4 + 16 + 4 * 255 + kMaxPayloadTypeScan;

// The dotted-decimal text of four address bytes, as inet_ntop writes it but
// without its formatted printing (every datagram needs one).
std::string dotted_quad(const char* bytes) {
  char text[16];
  char* p = text;
  for (int i = 0; i < 4; ++i) {
    unsigned v = static_cast<std::uint8_t>(bytes[i]);
    if (i != 0) *p++ = '.';
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return std::string(text, static_cast<std::size_t>(p - text));
}

}  // namespace

packet::packet(std::uint64_t size) : size_(size) {}

packet::packet(std::uint16_t id, std::string source_ip, std::string payload_type,
               std::string payload, std::uint32_t type)
    : payload_(std::move(payload)),
      payload_type_(std::move(payload_type)),
      source_ip_(std::move(source_ip)),
      id_(id),
      type_(type == deletion ? deletion : announcement) {
  size_ = payload_type_.size() + 9 + payload_.size();
}

std::uint16_t packet::make_hash(const std::string& text) {
  std::uint16_t h = 5381;
  for (char c : text) {
    h = static_cast<std::uint16_t>(h * 33u + static_cast<unsigned>(static_cast<signed char>(c)));
  }
  return h;
}

// Lenient where RFC 2974 section 6 is strict: the version (must be 1) is not
// checked, encrypted and compressed payloads are passed on as they are, and
// the authentication data is kept but not verified.
void decode_into(packet& p, const char* data, std::size_t available) {
  std::uint64_t remaining = p.size_;
  const bool size_known = p.size_ != 0;
  std::size_t at = 0;
  // Takes n bytes; false (and the field keeps its default) when they are not there.
  const auto take = [&](std::size_t n, const char*& from) {
    if (available - at < n) return false;
    from = data + at;
    at += n;
    remaining = remaining > n ? remaining - n : 0;
    return true;
  };

  const char* b = nullptr;
  if (!take(1, b)) return;
  const auto flags = static_cast<std::uint8_t>(b[0]);
  p.version_ = static_cast<std::uint8_t>(flags >> kVersionShift);
  p.ipv6_ = (flags & kAddressTypeBit) != 0;
  p.type_ = (flags & kMessageTypeBit) ? packet::deletion : packet::announcement;
  p.encrypted_ = (flags & kEncryptedBit) != 0;
  p.compressed_ = (flags & kCompressedBit) != 0;

  if (!take(1, b)) return;
  p.auth_len_ = static_cast<std::uint8_t>(b[0]);

  if (!take(2, b)) return;
  p.id_ = static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[0]) * 256u +
                                     static_cast<std::uint8_t>(b[1]));

  if (p.ipv6_) {
    boost::asio::ip::address_v6::bytes_type bytes;
    if (!take(bytes.size(), b)) return;
    std::memcpy(bytes.data(), b, bytes.size());
    p.source_ip_ = boost::asio::ip::address_v6(bytes).to_string();
  } else {
    if (!take(4, b)) return;
    p.source_ip_ = dotted_quad(b);
  }

  if (p.auth_len_ != 0) {
    if (!take(4u * p.auth_len_, b)) return;
    p.auth_data_.assign(b, 4u * p.auth_len_);
  }

  // Payload type: up to the first NUL, looked for in a bounded number of
  // bytes. RFC 2974 section 6 lets a sender omit it (the payload is then
  // SDP); without a NUL we keep no payload instead.
  const std::size_t scan = std::min(available - at, kMaxPayloadTypeScan);
  const void* nul = std::memchr(data + at, 0, scan);
  if (!nul) return;
  const auto type_length = static_cast<std::size_t>(static_cast<const char*>(nul) - (data + at));
  take(type_length + 1, b);
  p.payload_type_.assign(b, type_length);

  const std::uint64_t want = size_known ? remaining : kUnknownSizePayload;
  p.payload_.assign(data + at,
                    static_cast<std::size_t>(std::min<std::uint64_t>(want, available - at)));
}

std::istream& operator>>(std::istream& in, packet& p) {
  // Everything the packet can span, then the one decoder.
  const std::uint64_t payload = p.size_ != 0 ? p.size_ : kUnknownSizePayload;
  std::string bytes(
      kMaxHeaderBytes + static_cast<std::size_t>(std::min<std::uint64_t>(payload, 1u << 20)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got < bytes.size()) in.clear(in.rdstate() & ~std::ios::failbit);
  decode_into(p, bytes.data(), got);
  return in;
}

std::ostream& operator<<(std::ostream& out, const packet& p) {
  std::uint8_t flags = static_cast<std::uint8_t>((p.version_ & 0x07) << kVersionShift);
  if (p.ipv6_) flags |= kAddressTypeBit;
  if (p.type_ == packet::deletion) flags |= kMessageTypeBit;
  if (p.encrypted_) flags |= kEncryptedBit;
  if (p.compressed_) flags |= kCompressedBit;
  out.put(static_cast<char>(flags));
  out.put(static_cast<char>(p.auth_len_));
  out.put(static_cast<char>(p.id_ >> 8));
  out.put(static_cast<char>(p.id_ & 0xff));

  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(p.source_ip_, ec);
  if (ec || address.is_v6() != p.ipv6_) {
    throw std::invalid_argument("SAP source is not an IP" + std::string(p.ipv6_ ? "v6" : "v4") +
                                " address: " + p.source_ip_);
  }
  if (p.ipv6_) {
    const auto bytes = address.to_v6().to_bytes();
    out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    const auto bytes = address.to_v4().to_bytes();
    out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  out.write(p.auth_data_.data(), static_cast<std::streamsize>(p.auth_data_.size()));
  out.write(p.payload_type_.data(), static_cast<std::streamsize>(p.payload_type_.size()));
  if (p.payload_type_.empty() || p.payload_type_.back() != '\0') out.put('\0');
  out.write(p.payload_.data(), static_cast<std::streamsize>(p.payload_.size()));
  return out;
}

packet decode(const char* data, std::size_t size) {
  packet p(size);
  decode_into(p, data, size);
  return p;
}

}  // namespace sap
