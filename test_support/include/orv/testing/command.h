// Running a peer tool (avahi-browse, avahi-publish, ip) from a test.
#pragma once

#include <string>

namespace orv::testing {

// Everything the shell command prints on standard output ("" when it cannot
// be started). Only for commands the test itself writes.
std::string commandOutput(const std::string& command);

}  // namespace orv::testing
