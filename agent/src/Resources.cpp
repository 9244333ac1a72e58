#include "Resources.h"

#include "platform/app_version.h"

#include <QtGlobal>
#include <mutex>

// Q_INIT_RESOURCE declares a function and must stand outside any namespace.
static void registerAgentResources() { Q_INIT_RESOURCE(agent); }

namespace orv {

void initAgentResources() {
  static std::once_flag once;
  std::call_once(once, registerAgentResources);
}

QString appVersionText() { return QString::fromStdString(platform::versionText()); }

namespace {
// Whoever links this file gets the resources without asking.
[[maybe_unused]] const bool registeredAtStart = (initAgentResources(), true);
}  // namespace

}  // namespace orv
