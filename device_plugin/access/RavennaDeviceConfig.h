// The nine device models the plug-in serves, and the rule that picks one
// for an announced device type.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Keystrand {

// One device model: constants behind virtual getters.
class RavennaDeviceConfig {
 public:
  virtual ~RavennaDeviceConfig() = default;

  // Required by the plug-in's interface; nothing here calls it yet.
  virtual int getRavennaDeviceType() const = 0;
  // Required by the plug-in's interface; nothing here calls it yet.
  virtual std::string getManufacturer() const = 0;
  // Required by the plug-in's interface; nothing here calls it yet.
  virtual std::string getDescription() const = 0;
  // Required by the plug-in's interface; nothing here calls it yet.
  virtual std::string getPluginLogName() const = 0;
  // Matched as byte substrings of the announced type; an empty secondary
  // text takes no part in matching.
  virtual std::string getMDNSTypePrimary() const = 0;
  virtual std::string getMDNSTypeSecondary() const = 0;
  virtual std::string getProductName() const = 0;
  virtual std::string getCompanyName() const = 0;
  // Ceiling of an I/O group's input and output channel counts.
  virtual unsigned int getMaxInterfaceSize() const = 0;
};

class Zandrel16Config;
class TovrikNetConfig;
class PellimorJx4Config;
class CaddowIoConfig;
class OstreviRavConfig;
class YarrowinConfig;
class VessmarRavennaConfig;
class IldricNivaroConfig;
class WBXConfig;

using RavennaDeviceConfigPtr = std::shared_ptr<RavennaDeviceConfig>;

// The catalogue in match order; built before any plug-in entry can run and
// never changed.
extern const std::vector<RavennaDeviceConfigPtr> configList;

// The model of the last successful match; empty until then. Written by the
// device acceptance, copied by each proxy at construction. Unguarded: the
// engine accepts and creates devices one at a time.
extern RavennaDeviceConfigPtr g_deviceConfig;

// First catalogue entry whose primary (or non-empty secondary) text occurs
// in `type`; throws std::runtime_error("No matching configuration found").
RavennaDeviceConfigPtr getDeviceConfigurationType(const std::string& type);

}  // namespace Keystrand
