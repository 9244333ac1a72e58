#include "dns_sd_text.h"

namespace dnssd {

std::string strip_dot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string with_dot(const std::string& s) { return s.empty() || s.back() == '.' ? s : s + "."; }

std::string escape_label(const std::string& label) {
  std::string out;
  for (unsigned char c : label) {
    if (c == '.' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c <= ' ' || c == 0x7f) {
      out += '\\';
      out += static_cast<char>('0' + c / 100);
      out += static_cast<char>('0' + c / 10 % 10);
      out += static_cast<char>('0' + c % 10);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string full_name(const std::string& instance, const std::string& type,
                      const std::string& domain) {
  return escape_label(instance) + "." + strip_dot(type) + "." + strip_dot(domain) + ".";
}

bool split_regtype(const char* regtype, std::string& type, std::vector<std::string>& subtypes) {
  if (!regtype || !*regtype) return false;
  const std::string all(regtype);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = all.find(',', start);
    std::string part = strip_dot(
        all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (part.empty()) return false;
    parts.push_back(std::move(part));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  type = parts.front();
  subtypes.assign(parts.begin() + 1, parts.end());
  return true;
}

std::string avahi_subtype(const std::string& subtype, const std::string& type) {
  return subtype + "._sub." + type;
}

bool valid_txt(const unsigned char* data, size_t length) {
  size_t i = 0;
  while (i < length) {
    const size_t n = data[i];
    if (n > length - i - 1) return false;
    i += 1 + n;
  }
  return true;
}

std::vector<unsigned char> txt_wire(const std::vector<std::string>& strings) {
  std::vector<unsigned char> out;
  for (const std::string& s : strings) {
    const size_t n = s.size() > 255 ? 255 : s.size();
    if (out.size() + 1 + n > 0xffff) break;
    out.push_back(static_cast<unsigned char>(n));
    out.insert(out.end(), s.begin(), s.begin() + n);
  }
  if (out.empty()) out.push_back(0);
  return out;
}

std::vector<std::string> txt_strings(const std::vector<unsigned char>& wire) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < wire.size()) {
    const size_t n = wire[i];
    if (n > wire.size() - i - 1) break;
    if (n > 0) out.emplace_back(wire.begin() + i + 1, wire.begin() + i + 1 + n);
    i += 1 + n;
  }
  return out;
}

}  // namespace dnssd
