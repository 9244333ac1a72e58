// The stand-in's own lines on standard error, "QuorvexEngine stand-in: "
// first. The compiler checks each call's format against its arguments.
#pragma once

namespace qxen {

__attribute__((format(printf, 1, 2))) void logLine(const char* format, ...);

}  // namespace qxen
