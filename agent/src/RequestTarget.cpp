#include "RequestTarget.h"

namespace orv {

namespace {

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool isPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

bool splitHostPort(const std::string& host, std::string& name, std::string& service) {
  const std::size_t colon = host.find(':');
  const std::string n = host.substr(0, colon);
  if (n.empty()) return false;
  for (const char c : n)
    if (!isNameByte(c)) return false;
  std::string s = "http";
  if (colon != std::string::npos) {
    s = host.substr(colon + 1);
    if (!isPort(s)) return false;
  }
  name = n;
  service = s;
  return true;
}

bool isRequestHost(const std::string& host) {
  std::string name, service;
  return splitHostPort(host, name, service);
}

bool isRequestPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // Control characters, space and DEL would end or split the request
    // line; bytes from 0x80 up (UTF-8 names) are sent as they stand.
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace orv
