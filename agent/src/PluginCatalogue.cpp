#include "PluginCatalogue.h"

#include "RequestTarget.h"

#include "orv/json/json.h"
#include "rvlog/rvlog.h"

#include <unordered_map>

namespace orv {

namespace {

bool readString(const json::Value& object, const char* name, std::string& out) {
  const json::Value* value = json::FindMember(object, name);
  if (!value || !value->IsString()) return false;
  out.assign(value->GetString(), value->GetStringLength());
  return true;
}

}  // namespace

int stabilityOf(const std::string& certification) {
  if (certification == "experimental") return 0;
  if (certification == "beta") return 1;
  if (certification == "release") return 2;
  return -1;
}

const char* stabilityName(int stability) {
  switch (stability) {
    case 0: return "experimental";
    case 1: return "beta";
    case 2: return "release";
    default: return "unknown";
  }
}

bool isPlainName(const std::string& name) {
  if (name.empty() || name == "." || name.find('/') != std::string::npos ||
      name.find("..") != std::string::npos)
    return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

bool splitAddress(const std::string& address, std::string& host, std::string& path) {
  const std::size_t slash = address.find('/');
  if (slash == std::string::npos) return false;
  host = address.substr(0, slash);
  path = address.substr(slash);
  return true;
}

bool isRequestAddress(const std::string& address) {
  const std::size_t slash = address.find('/');
  if (!isRequestHost(address.substr(0, slash))) return false;
  return slash == std::string::npos || isRequestPath(address.substr(slash));
}

bool parseCatalogue(const std::string& text, std::vector<CataloguePlugin>& out) {
  // Parsed in place: the texts are copied into the records anyway, and a
  // catalogue of megabytes would otherwise make every string twice. A NUL
  // would end the in-place text early; it is not JSON either way.
  if (text.find('\0') != std::string::npos) return false;
  std::string buffer = text;
  json::DocumentPtr document = json::makeDocument(0);
  document->ParseInsitu(buffer.data());
  if (document->HasParseError()) return false;

  std::vector<CataloguePlugin> plugins;
  // The pictures of each listed name, in catalogue order, and how many
  // elements list that name (each gets the pictures).
  struct Pictures {
    std::vector<CatalogueImage> images;
    int listed = 0;
  };
  std::unordered_map<std::string, Pictures> pictures;
  const json::Value& pluginList = json::Member(*document, "Plugins");
  if (pluginList.IsArray()) {
    plugins.reserve(pluginList.Size());
    pictures.reserve(pluginList.Size());
    for (const auto& element : pluginList.GetArray()) {
      CataloguePlugin plugin;
      std::string certification;
      if (!element.IsObject() || !readString(element, "Name", plugin.name) ||
          !readString(element, "URL", plugin.url) ||
          !readString(element, "Description", plugin.description) ||
          !readString(element, "Contact", plugin.contact) ||
          !readString(element, "Certification", certification)) {
        RV_LOG(RV_LOG_WARNING,
               "Plug-in catalogue: a \"Plugins\" element lacks a text \"Name\", \"URL\", "
               "\"Description\", \"Contact\" or \"Certification\": skipped\n");
        continue;
      }
      plugin.stability = stabilityOf(certification);
      plugin.major = json::GetInt(json::Member(element, "Major"));
      plugin.minor = json::GetInt(json::Member(element, "Minor"));
      if (const json::Value* macOS = json::FindMember(element, "MacOS")) {
        if (!macOS->IsString()) {
          RV_LOG(RV_LOG_WARNING, "Plug-in catalogue: \"%s\" has a \"MacOS\" that is not a text\n",
                 plugin.name.c_str());
        } else {
          plugin.macOSFile.assign(macOS->GetString(), macOS->GetStringLength());
          plugin.hasMacOSFile = isPlainName(plugin.macOSFile);
          if (!plugin.hasMacOSFile) {
            RV_LOG(RV_LOG_WARNING,
                   "Plug-in catalogue: \"%s\" names a file that is not a plain file name: "
                   "not offered for download\n",
                   plugin.name.c_str());
          } else if (!isRequestAddress(plugin.url + plugin.macOSFile)) {
            plugin.hasMacOSFile = false;
            RV_LOG(RV_LOG_WARNING,
                   "Plug-in catalogue: the address of \"%s\" cannot be requested (%s): not "
                   "offered for download\n",
                   plugin.name.c_str(), kNotRequestable);
          }
        }
      }
      ++pictures[plugin.name].listed;
      plugins.push_back(std::move(plugin));
    }
  } else if (!pluginList.IsNull()) {
    RV_LOG(RV_LOG_WARNING, "Plug-in catalogue: \"Plugins\" is not an array\n");
  }

  const json::Value* imageList =
      document->IsObject() ? json::FindMember(*document, "Images") : nullptr;
  if (imageList && imageList->IsArray()) {
    for (const auto& element : imageList->GetArray()) {
      std::string proxy;
      if (!element.IsObject() || !readString(element, "Proxy", proxy)) {
        RV_LOG(RV_LOG_WARNING,
               "Plug-in catalogue: an \"Images\" element lacks a text \"Proxy\": skipped\n");
        continue;
      }
      const auto owner = pictures.find(proxy);
      if (owner == pictures.end()) continue;  // a picture of no listed plug-in
      CatalogueImage picture;
      if (!readString(element, "Vendor", picture.vendor) ||
          !readString(element, "Product", picture.product) ||
          !readString(element, "PNG_URL", picture.pngUrl) ||
          !readString(element, "ICNS_URL", picture.icnsUrl)) {
        RV_LOG(RV_LOG_WARNING,
               "Plug-in catalogue: a picture of \"%s\" lacks a text \"Vendor\", \"Product\", "
               "\"PNG_URL\" or \"ICNS_URL\": skipped\n",
               proxy.c_str());
        continue;
      }
      picture.available = isPlainName(picture.vendor) && isPlainName(picture.product);
      if (!picture.available) {
        RV_LOG(RV_LOG_WARNING,
               "Plug-in catalogue: a picture of \"%s\" has a vendor or product that is not a "
               "plain name: not offered for download\n",
               proxy.c_str());
      } else if (!isRequestAddress(picture.pngUrl) || !isRequestAddress(picture.icnsUrl)) {
        picture.available = false;
        RV_LOG(RV_LOG_WARNING,
               "Plug-in catalogue: an address of a picture of \"%s\" cannot be requested (%s): "
               "not offered for download\n",
               proxy.c_str(), kNotRequestable);
      }
      owner->second.images.push_back(std::move(picture));
    }
  } else if (imageList && !imageList->IsNull()) {
    RV_LOG(RV_LOG_WARNING, "Plug-in catalogue: \"Images\" is not an array\n");
  }

  for (auto& plugin : plugins) {
    Pictures& own = pictures[plugin.name];
    if (--own.listed == 0)
      plugin.images = std::move(own.images);
    else
      plugin.images = own.images;
  }
  out = std::move(plugins);
  return true;
}

}  // namespace orv
