// The maker's plug-in catalogue ("/plugins.json") read into plain records,
// apart from any I/O, and the rules for names that become file names.
#pragma once

#include <string>
#include <vector>

namespace orv {

// One device picture of a plug-in.
struct CatalogueImage {
  std::string vendor;
  std::string product;
  std::string pngUrl;
  std::string icnsUrl;
  // Vendor and product are plain names, so they may form a file name, and
  // both addresses can be requested.
  bool available = true;
};

// One "Plugins" element, with the "Images" elements that name it.
struct CataloguePlugin {
  std::string name;
  std::string url;
  std::string macOSFile;
  std::string description;
  std::string contact;
  int stability = -1;
  int major = 0;
  int minor = 0;
  // Whether a macOS file is offered; false when the element has none, names
  // one that is not a plain file name, or its address cannot be requested.
  bool hasMacOSFile = false;
  std::vector<CatalogueImage> images;
};

// 0 "experimental", 1 "beta", 2 "release", -1 any other text.
int stabilityOf(const std::string& certification);
const char* stabilityName(int stability);

// Not empty, no "/", no "..", no control character: safe as a file name in a
// folder of ours.
bool isPlainName(const std::string& name);

// "host/path" -> ("host", "/path"); false when there is no "/".
bool splitAddress(const std::string& address, std::string& host, std::string& path);

// The host (the text before the first "/") and the path may stand in a
// request (RequestTarget.h). An address without "/" passes here; it fails
// when it is used.
bool isRequestAddress(const std::string& address);

// Elements with a missing or wrong-typed required member are skipped with a
// log line. False only when the text is not JSON.
bool parseCatalogue(const std::string& text, std::vector<CataloguePlugin>& out);

}  // namespace orv
