// The one place where text reaches the system log. The logging shim and the
// agent's JSON layer both write through it; tests swap the sink to see what
// would have been logged.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*RvSystemLogSink)(int priority, const char* text);

// syslog(priority, "%s", text), or the installed sink.
void rv_system_log(int priority, const char* text);

// Replaces the sink (null restores syslog) and returns the previous one.
RvSystemLogSink rv_set_system_log_sink(RvSystemLogSink sink);

#ifdef __cplusplus
}
#endif
