// libFuzzer target: any bytes as an Info.plist, XML or binary.
#include "platform/plist.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto strings =
      orv::platform::parsePlistStrings(std::string_view(reinterpret_cast<const char*>(data), size));
  // Every text read comes from the input: none can be longer than twice it
  // (UTF-16 units to UTF-8 grow at most by half, Latin-1 at most double).
  if (strings) {
    for (const auto& [key, value] : *strings) {
      if (key.size() > 2 * size || value.size() > 2 * size) __builtin_trap();
    }
  }
  return 0;
}
