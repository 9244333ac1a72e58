#include "platform/app_version.h"

#include "platform/bundle.h"
#include "platform/plist.h"

#include <sys/stat.h>
#include <cctype>
#include <cstdio>

namespace orv::platform {
namespace {

const char kShortVersionKey[] = "CFBundleShortVersionString";
const char kRevisionKey[] = "BRSVNRevision";

// atoi over [begin, end): blanks, a sign, then digits; saturates instead of
// overflowing on absurdly long pieces.
std::int32_t pieceToInt(const char* begin, const char* end) {
  const char* p = begin;
  while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = (*p++ == '-');
  std::int64_t value = 0;
  for (; p < end && std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) value = std::int64_t(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

std::int64_t modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtime);
}

}  // namespace

void AppVersion::normalizeBuild() {
  if (static_cast<std::uint32_t>(buildNo) >= 32690u)
    buildNo = static_cast<std::int32_t>(static_cast<std::uint32_t>(buildNo) % 10000u);
}

int AppVersion::compare(const AppVersion& o) const {
  const std::int32_t a[] = {majorNo, minorNo, patchNo, buildNo};
  const std::int32_t b[] = {o.majorNo, o.minorNo, o.patchNo, o.buildNo};
  const int parts = ORV_APP_VERSION_COMPARE_WITHOUT_BUILD ? 3 : 4;
  for (int i = 0; i < parts; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool parse_version(AppVersion& version, const char* text) {
  if (text == nullptr) return false;
  std::int32_t* parts[] = {&version.majorNo, &version.minorNo, &version.patchNo, &version.buildNo};
  for (auto* part : parts) *part = 0;
  std::size_t next = 0;
  const char* start = text;
  for (const char* p = text;; ++p) {
    if (*p == '.' || *p == 'b' || *p == '\0') {
      if (next < 4) *parts[next++] = pieceToInt(start, p);
      if (*p == '\0') break;
      start = p + 1;
    }
  }
  return true;
}

bool read_bundle_version(AppVersion& version, const std::string& bundlePath) {
  const std::string plist = bundlePath + ".app/Contents/Info.plist";
  const std::int64_t modified = modificationTime(plist);
  if (modified == version.modified) return false;

  // The short version string first, a dot, then the revision; a missing
  // revision reads as build 0.
  std::string text;
  if (const auto values = readPlistStrings(plist)) {
    bool first = true;
    for (const char* key : {kShortVersionKey, kRevisionKey}) {
      const auto it = values->find(key);
      if (it == values->end()) continue;
      text += it->second;
      if (first) text += '.';
      first = false;
    }
  }
  if (!text.empty() && text.back() == '.') text += '0';

  if (!parse_version(version, text.c_str())) return false;
  version.modified = modified;
  return true;
}

bool read_own_bundle_version(AppVersion& version) {
  const auto exe = executablePath();
  if (!exe) return false;
  const auto at = exe->find(".app/Contents");
  if (at == std::string::npos) return false;
  return read_bundle_version(version, exe->substr(0, at));
}

std::string format_version(const AppVersion& version) {
  if (!version.isSet()) return "None";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%d.%d.%d b%d", version.majorNo, version.minorNo,
                version.patchNo, version.buildNo);
  return buffer;
}

std::string versionText() {
  AppVersion version;
  read_own_bundle_version(version);
  return format_version(version);
}

}  // namespace orv::platform
