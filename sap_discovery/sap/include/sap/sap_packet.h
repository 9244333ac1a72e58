// One Session Announcement Protocol datagram (RFC 2974).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace sap {

class packet {
 public:
  enum message_type : std::uint32_t { announcement = 0, deletion = 1 };

  // An empty packet; size is the datagram's length when known, 0 when not.
  explicit packet(std::uint64_t size = 0);
  // An announcement (or deletion) from an IPv4 source, ready to be written.
  packet(std::uint16_t id, std::string source_ip, std::string payload_type, std::string payload,
         std::uint32_t type = announcement);

  const std::string& payload_data() const { return payload_; }
  const std::string& payload_type() const { return payload_type_; }
  const std::string& auth_data() const { return auth_data_; }
  const std::string& source_ip() const { return source_ip_; }
  std::uint16_t id() const { return id_; }
  std::uint8_t version() const { return version_; }
  bool ipv6() const { return ipv6_; }
  std::uint32_t type() const { return type_; }
  bool encrypted() const { return encrypted_; }
  bool compressed() const { return compressed_; }
  std::uint64_t size() const { return size_; }

  // The 16-bit djb2 hash of a text (bytes taken as signed).
  static std::uint16_t make_hash(const std::string& text);

  friend void decode_into(packet& p, const char* data, std::size_t available);
  friend std::istream& operator>>(std::istream& in, packet& p);
  friend std::ostream& operator<<(std::ostream& out, const packet& p);

 private:
  std::string payload_;
  std::string payload_type_;
  std::string auth_data_;
  std::string source_ip_;
  std::uint16_t id_ = 0;
  std::uint8_t auth_len_ = 0;
  std::uint8_t version_ = 1;
  bool ipv6_ = false;
  std::uint32_t type_ = announcement;
  bool encrypted_ = false;
  bool compressed_ = false;
  std::uint64_t size_ = 0;
};

// Decodes as far as the bytes go: a field that cannot be completed keeps its
// empty default, and so does every field after it. Never throws on short input.
std::istream& operator>>(std::istream& in, packet& p);

// Writes the wire form. Throws std::invalid_argument when the source text is
// not an IP address of the packet's family.
std::ostream& operator<<(std::ostream& out, const packet& p);

// Decodes one datagram held in memory (no copy of the bytes beyond the fields).
packet decode(const char* data, std::size_t size);

// Decodes what data holds into p, whose size says how long the datagram is
// (0: not known), as operator>> does from a stream.
void decode_into(packet& p, const char* data, std::size_t available);

}  // namespace sap
