// The application's own version, read from its bundle's Info.plist:
// "CFBundleShortVersionString" and "BRSVNRevision", shown "%d.%d.%d b%d".
#pragma once

#include <cstdint>
#include <string>

namespace orv::platform {

// Comparisons look at major, minor and patch only.
#define ORV_APP_VERSION_COMPARE_WITHOUT_BUILD 1

struct AppVersion {
  std::int32_t majorNo = 0;
  std::int32_t minorNo = 0;
  std::int32_t patchNo = 0;
  std::int32_t buildNo = 0;
  // Modification time (whole seconds) of the Info.plist last read.
  std::int64_t modified = 0;

  AppVersion() = default;
  AppVersion(std::int32_t major, std::int32_t minor, std::int32_t patch, std::int32_t build)
      : majorNo(major), minorNo(minor), patchNo(patch), buildNo(build) {}

  // Set when any of the four parts is not 0.
  bool isSet() const { return majorNo != 0 || minorNo != 0 || patchNo != 0 || buildNo != 0; }

  // Old build numbers from the revision counter were large; keep the last
  // four digits of those.
  void normalizeBuild();

  int compare(const AppVersion& other) const;
  bool operator==(const AppVersion& o) const { return compare(o) == 0; }
  bool operator!=(const AppVersion& o) const { return compare(o) != 0; }
  bool operator<(const AppVersion& o) const { return compare(o) < 0; }
  bool operator<=(const AppVersion& o) const { return compare(o) <= 0; }
  bool operator>(const AppVersion& o) const { return compare(o) > 0; }
  bool operator>=(const AppVersion& o) const { return compare(o) >= 0; }
};

// Splits at every '.' and 'b'; each piece is read like atoi into the next
// part (major, minor, patch, build). Pieces beyond the fourth are ignored.
// False only for a null text.
bool parse_version(AppVersion& version, const char* text);

// bundlePath is the bundle's path without its ".app" ending. False when the
// Info.plist is unchanged since the record was filled (or cannot be
// examined), or when its text does not parse.
bool read_bundle_version(AppVersion& version, const std::string& bundlePath);

// The bundle that holds the running executable; false outside a bundle.
bool read_own_bundle_version(AppVersion& version);

// "%d.%d.%d b%d", or "None" when the record is not set.
std::string format_version(const AppVersion& version);

// The running bundle's version text; reads the Info.plist on every call.
std::string versionText();

}  // namespace orv::platform
