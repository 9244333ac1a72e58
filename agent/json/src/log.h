// Complaints of the JSON layer: straight to the system log at priority 3,
// without the logging shim's prefix.
#pragma once

namespace orv {
namespace json {
namespace detail {

// Formats into a 512-byte buffer (longer texts are cut) and logs it.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace detail
}  // namespace json
}  // namespace orv
