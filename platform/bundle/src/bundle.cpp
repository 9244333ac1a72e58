#include "platform/bundle.h"

#include <unistd.h>
#include <climits>
#include <mutex>

namespace orv::platform {
namespace {

constexpr std::size_t kPathBufferSize = 1024;

std::mutex g_overrideMutex;
std::optional<std::optional<std::string>> g_override;

std::optional<std::string> realExecutablePath() {
  char buffer[kPathBufferSize];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<std::string> executablePath() {
  {
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    if (g_override) return *g_override;
  }
  return realExecutablePath();
}

void overrideExecutablePath(std::optional<std::optional<std::string>> path) {
  std::lock_guard<std::mutex> lock(g_overrideMutex);
  g_override = std::move(path);
}

std::optional<std::string> bundleContents() {
  const auto exe = executablePath();
  if (!exe) return std::nullopt;
  const auto at = exe->find("MacOS");
  return at == std::string::npos ? *exe : exe->substr(0, at);
}

}  // namespace orv::platform
