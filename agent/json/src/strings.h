// The capacity of owned string buffers, remembered by buffer address for as
// long as the pool that holds them keeps that memory. Whether a value owns
// the buffer it points at is the value's own flag (document.cpp), never the
// address: a reference to an owned buffer owns nothing.
#pragma once

#include <cstddef>

namespace orv {
namespace json {
namespace detail {

void rememberString(const char* buffer, std::size_t capacity);
// 0 when the address is not the start of an owned string's buffer.
std::size_t stringCapacityOf(const char* buffer);

}  // namespace detail
}  // namespace json
}  // namespace orv
