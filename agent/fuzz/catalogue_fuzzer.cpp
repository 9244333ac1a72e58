// libFuzzer target: the plug-in catalogue parser over arbitrary bytes.
#include "PluginCatalogue.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<orv::CataloguePlugin> plugins;
  if (!orv::parseCatalogue(std::string(reinterpret_cast<const char*>(data), size), plugins))
    return 0;
  for (const auto& plugin : plugins) {
    if (plugin.hasMacOSFile && (!orv::isPlainName(plugin.macOSFile) ||
                                !orv::isRequestAddress(plugin.url + plugin.macOSFile)))
      __builtin_trap();
    for (const auto& image : plugin.images) {
      if (image.available &&
          (!orv::isPlainName(image.vendor) || !orv::isPlainName(image.product) ||
           !orv::isRequestAddress(image.pngUrl) || !orv::isRequestAddress(image.icnsUrl)))
        __builtin_trap();
    }
  }
  return 0;
}
