// What may stand in the request line and the Host header of our GET
// requests: anything else would let text from outside add its own lines.
#pragma once

#include <string>

namespace orv {

// "name" or "name:port": a name of letters, digits, '-', '.' and '_', and a
// port of decimal digits from 1 to 65535.
bool isRequestHost(const std::string& host);

// Begins with "/"; no control character (0x00 to 0x1F), space or DEL. Bytes
// from 0x80 up (UTF-8) are allowed and sent as they stand.
bool isRequestPath(const std::string& path);

// "name" or "name:port" into its parts ("http" as the service without a
// port); false when isRequestHost is.
bool splitHostPort(const std::string& host, std::string& name, std::string& service);

// Why a host or a path fails the checks above, for log lines.
constexpr char kNotRequestable[] =
    "bytes that cannot stand in a request, or a port outside 1 to 65535";

}  // namespace orv
