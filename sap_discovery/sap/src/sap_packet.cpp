#include "sap/sap_packet.h"

#include <boost/asio/ip/address.hpp>

#include <array>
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

// Reads up to n bytes; true when all of them were there.
bool read_exactly(std::istream& in, char* to, std::size_t n) {
  in.read(to, static_cast<std::streamsize>(n));
  return static_cast<std::size_t>(in.gcount()) == n;
}

// Read-only view of a datagram as a stream buffer, so decoding copies nothing.
class memory_buffer : public std::streambuf {
 public:
  memory_buffer(const char* data, std::size_t size) {
    char* begin = const_cast<char*>(data);
    setg(begin, begin, begin + size);
  }
};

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
std::istream& operator>>(std::istream& in, packet& p) {
  std::uint64_t remaining = p.size_;
  const bool size_known = p.size_ != 0;
  auto consume = [&](std::uint64_t n) { remaining = remaining > n ? remaining - n : 0; };

  char header[4];
  if (!read_exactly(in, header, 1)) return in;
  const auto flags = static_cast<std::uint8_t>(header[0]);
  p.version_ = static_cast<std::uint8_t>(flags >> kVersionShift);
  p.ipv6_ = (flags & kAddressTypeBit) != 0;
  p.type_ = (flags & kMessageTypeBit) ? packet::deletion : packet::announcement;
  p.encrypted_ = (flags & kEncryptedBit) != 0;
  p.compressed_ = (flags & kCompressedBit) != 0;
  consume(1);

  if (!read_exactly(in, header + 1, 1)) return in;
  p.auth_len_ = static_cast<std::uint8_t>(header[1]);
  consume(1);

  if (!read_exactly(in, header + 2, 2)) return in;
  p.id_ = static_cast<std::uint16_t>(static_cast<std::uint8_t>(header[2]) * 256u +
                                     static_cast<std::uint8_t>(header[3]));
  consume(2);

  if (p.ipv6_) {
    boost::asio::ip::address_v6::bytes_type bytes;
    if (!read_exactly(in, reinterpret_cast<char*>(bytes.data()), bytes.size())) return in;
    p.source_ip_ = boost::asio::ip::address_v6(bytes).to_string();
    consume(bytes.size());
  } else {
    boost::asio::ip::address_v4::bytes_type bytes;
    if (!read_exactly(in, reinterpret_cast<char*>(bytes.data()), bytes.size())) return in;
    p.source_ip_ = boost::asio::ip::address_v4(bytes).to_string();
    consume(bytes.size());
  }

  if (p.auth_len_ != 0) {
    std::string auth(4u * p.auth_len_, '\0');
    if (!read_exactly(in, auth.data(), auth.size())) return in;
    p.auth_data_ = std::move(auth);
    consume(p.auth_data_.size());
  }

  // Payload type: up to the first NUL, looked for in a bounded number of
  // bytes. RFC 2974 section 6 lets a sender omit it (the payload is then
  // SDP); without a NUL we keep no payload instead.
  std::string type;
  bool found = false;
  for (std::size_t i = 0; i < kMaxPayloadTypeScan; ++i) {
    const int c = in.get();
    if (c == std::char_traits<char>::eof()) break;
    if (c == 0) {
      found = true;
      break;
    }
    type.push_back(static_cast<char>(c));
  }
  if (!found) return in;
  p.payload_type_ = std::move(type);
  consume(p.payload_type_.size() + 1);

  const std::uint64_t want = size_known ? remaining : kUnknownSizePayload;
  std::string payload;
  char chunk[1024];
  std::uint64_t left = want;
  while (left > 0) {
    const std::size_t n = left < sizeof chunk ? static_cast<std::size_t>(left) : sizeof chunk;
    in.read(chunk, static_cast<std::streamsize>(n));
    const auto got = static_cast<std::size_t>(in.gcount());
    payload.append(chunk, got);
    if (got < n) break;
    left -= got;
  }
  p.payload_ = std::move(payload);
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
  memory_buffer buffer(data, size);
  std::istream in(&buffer);
  in >> p;
  return p;
}

}  // namespace sap
