// Names and TXT records as the dns_sd interface hands them over, apart
// from any daemon: full-name escaping, registration types with subtypes,
// and TXT records as wire bytes or as the list of strings Avahi takes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dnssd {

// "local." -> "local"; a name without the final dot is left as it is.
std::string strip_dot(std::string s);
// "local" -> "local."; empty stays empty.
std::string with_dot(const std::string& s);

// One label of a full name: dots and backslashes get a backslash, bytes up
// to the blank and DEL become \DDD (decimal). RFC 6763 section 4.3: an
// instance name may hold any bytes, so a full name carries them escaped
// (the \DDD form is RFC 1035 section 5.1's).
std::string escape_label(const std::string& label);

// "instance" + "_http._tcp" + "local" -> "instance._http._tcp.local.", the
// instance escaped; type and domain may end in a dot.
std::string full_name(const std::string& instance, const std::string& type,
                      const std::string& domain);

// "_http._tcp,_ravenna" -> type "_http._tcp", subtypes {"_ravenna"}; final
// dots go. False for no type or an empty part.
bool split_regtype(const char* regtype, std::string& type, std::vector<std::string>& subtypes);

// The name Avahi browses and publishes a subtype under: "_ravenna._sub._http._tcp".
std::string avahi_subtype(const std::string& subtype, const std::string& type);

// Every length byte of the record stays inside it (RFC 6763 section 6.1:
// each string is a length byte and that many bytes).
bool valid_txt(const unsigned char* data, size_t length);

// TXT wire bytes from strings in record order. Empty strings are kept, a
// string is cut at 255 bytes, and strings that would take the record past
// 65535 bytes are left out; no strings give the single zero byte of an
// empty TXT record (RFC 6763 section 6.1; section 6.2 on sizes).
std::vector<unsigned char> txt_wire(const std::vector<std::string>& strings);

// The strings of a valid TXT record in record order, without the empty
// ones (Avahi refuses them).
std::vector<std::string> txt_strings(const std::vector<unsigned char>& wire);

}  // namespace dnssd
