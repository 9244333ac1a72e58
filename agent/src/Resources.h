// The agent's compiled-in resources (splash picture, icon, logos, dark style
// sheet). They are compiled into the agent's static library, whose resource
// object the linker would otherwise drop: call this before the first ":/..."
// lookup. Calling it again does nothing.
#pragma once

#include <QString>

namespace orv {

void initAgentResources();

// The running bundle's version text, "%d.%d.%d b%d" or "None".
QString appVersionText();

}  // namespace orv
