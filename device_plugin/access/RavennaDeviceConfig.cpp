#include "RavennaDeviceConfig.h"

#include <stdexcept>

namespace Keystrand {

namespace {

// The models differ only in their constants, so one table row per model
// feeds the nine classes.
struct ModelRow {
  int type;
  const char* manufacturer;
  const char* description;
  const char* logName;
  const char* mdnsPrimary;
  const char* mdnsSecondary;
  const char* product;
  const char* company;
  unsigned int maxInterfaceSize;
};

class TableConfig : public RavennaDeviceConfig {
 public:
  explicit TableConfig(const ModelRow& row) : row_(row) {}
  int getRavennaDeviceType() const override { return row_.type; }
  std::string getManufacturer() const override { return row_.manufacturer; }
  std::string getDescription() const override { return row_.description; }
  std::string getPluginLogName() const override { return row_.logName; }
  std::string getMDNSTypePrimary() const override { return row_.mdnsPrimary; }
  std::string getMDNSTypeSecondary() const override { return row_.mdnsSecondary; }
  std::string getProductName() const override { return row_.product; }
  std::string getCompanyName() const override { return row_.company; }
  unsigned int getMaxInterfaceSize() const override { return row_.maxInterfaceSize; }

 private:
  const ModelRow& row_;
};

constexpr char kKeystrand[] = "Keystrand Technologies";
constexpr char kGeneric[] = "Keystrand GENERIC";

constexpr ModelRow kZandrel16{1,
                              kKeystrand,
                              "Proxy for Keystrand ZANDREL.16",
                              "Zandrel16Proxy.log",
                              "Keystrand ZANDREL.16",
                              "",
                              "ZANDREL.16",
                              kKeystrand,
                              256};
constexpr ModelRow kTovrikNet{2,
                              kKeystrand,
                              "Proxy for Keystrand TOVRIK.NET",
                              "TovrikNetProxy.log",
                              "Keystrand TOVRIK.NET",
                              kGeneric,
                              "TOVRIK.NET",
                              kKeystrand,
                              8};
constexpr ModelRow kPellimorJx4{3,
                                kKeystrand,
                                "Proxy for the Holl Beck PELLIMOR JX4",
                                "PellimorJX4Proxy.log",
                                "Hollbeck JX4",
                                "",
                                "AES67 Interface",
                                "Hollbeck",
                                256};
constexpr ModelRow kCaddowIo{4,
                             kKeystrand,
                             "Proxy for Keystrand CADDOW.IO",
                             "CADDOW_IO_Proxy.log",
                             "Keystrand SELVANE-CADDOW-IO",
                             kGeneric,
                             "SELVANE CADDOW.IO",
                             kKeystrand,
                             128};
constexpr ModelRow kOstreviRav{5,
                               kKeystrand,
                               "Proxy for Keystrand OSTREVI.RAV",
                               "OSTREVI_RAV_Proxy.log",
                               "Keystrand OSTREVI-RAV",
                               kGeneric,
                               "OSTREVI.RAV",
                               kKeystrand,
                               64};
constexpr ModelRow kYarrowin{7,
                             kKeystrand,
                             "Proxy for Keystrand YARROWIN",
                             "YARROWIN_Proxy.log",
                             "Keystrand YARROWIN",
                             kGeneric,
                             "YARROWIN",
                             kKeystrand,
                             128};
constexpr ModelRow kVessmarRavenna{8,
                                   kKeystrand,
                                   "Proxy for Dunmere Vessmar Ravenna",
                                   "Vessmar_Ravenna_Proxy.log",
                                   "Keystrand Vessmar Ravenna",
                                   kGeneric,
                                   "Vessmar Ravenna",
                                   kKeystrand,
                                   128};
constexpr ModelRow kIldricNivaro{6,
                                 "ILDRIC",
                                 "Proxy for ILDRIC NIVARO",
                                 "NIVARO_IO_Proxy.log",
                                 "ILDRIC NIVARO",
                                 "",
                                 "NIVARO",
                                 "ILDRIC",
                                 128};
constexpr ModelRow kWbx{9,
                        kKeystrand,
                        "Proxy for the Hollbeck WBX",
                        "WBXProxy.log",
                        "Hollbeck-WBX",
                        "",
                        "WBX AES67 Interface",
                        "Hollbeck",
                        64};

}  // namespace

class Zandrel16Config : public TableConfig {
 public:
  Zandrel16Config() : TableConfig(kZandrel16) {}
};
class TovrikNetConfig : public TableConfig {
 public:
  TovrikNetConfig() : TableConfig(kTovrikNet) {}
};
class PellimorJx4Config : public TableConfig {
 public:
  PellimorJx4Config() : TableConfig(kPellimorJx4) {}
};
class CaddowIoConfig : public TableConfig {
 public:
  CaddowIoConfig() : TableConfig(kCaddowIo) {}
};
class OstreviRavConfig : public TableConfig {
 public:
  OstreviRavConfig() : TableConfig(kOstreviRav) {}
};
class YarrowinConfig : public TableConfig {
 public:
  YarrowinConfig() : TableConfig(kYarrowin) {}
};
class VessmarRavennaConfig : public TableConfig {
 public:
  VessmarRavennaConfig() : TableConfig(kVessmarRavenna) {}
};
class IldricNivaroConfig : public TableConfig {
 public:
  IldricNivaroConfig() : TableConfig(kIldricNivaro) {}
};
class WBXConfig : public TableConfig {
 public:
  WBXConfig() : TableConfig(kWbx) {}
};

const std::vector<RavennaDeviceConfigPtr> configList{
    std::make_shared<Zandrel16Config>(),
    std::make_shared<TovrikNetConfig>(),
    std::make_shared<PellimorJx4Config>(),
    std::make_shared<CaddowIoConfig>(),
    std::make_shared<OstreviRavConfig>(),
    std::make_shared<YarrowinConfig>(),
    std::make_shared<VessmarRavennaConfig>(),
    std::make_shared<IldricNivaroConfig>(),
    std::make_shared<WBXConfig>(),
};

RavennaDeviceConfigPtr g_deviceConfig;

RavennaDeviceConfigPtr getDeviceConfigurationType(const std::string& type) {
  for (const auto& config : configList) {
    if (type.find(config->getMDNSTypePrimary()) != std::string::npos) return config;
    const std::string secondary = config->getMDNSTypeSecondary();
    if (!secondary.empty() && type.find(secondary) != std::string::npos) return config;
  }
  throw std::runtime_error("No matching configuration found");
}

}  // namespace Keystrand
