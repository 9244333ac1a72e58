// Logging shim: prefixed messages to the system log, or to one installed
// callback. Built into every deliverable that logs; never exported from one.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Receives the finished message (no prefix); valid only during the call.
typedef void (*LogCallback)(int priority, const char* file, int line, const char* message);

// Installs the replacement sink for rv_log__; null removes it. Install it
// before other threads start logging: the variable is not synchronised.
void rv_log_set_callback__(LogCallback callback);

// Priorities are syslog levels 0..7; 8 and above (and negatives) are dropped
// unless a callback is installed, which receives every priority.
void rv_log__(int priority, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Always goes to the system log, with " category: " after the prefix.
void log4c_log__(const char* category, int priority, const char* file, int line, const char* format,
                 ...) __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif

// The base name of the calling source file, as every log call passes it.
#ifdef __FILE_NAME__
#define RV_FILE_NAME __FILE_NAME__
#else
#define RV_FILE_NAME \
  (__builtin_strrchr(__FILE__, '/') ? __builtin_strrchr(__FILE__, '/') + 1 : __FILE__)
#endif

#define RV_LOG(priority, ...) rv_log__((priority), RV_FILE_NAME, __LINE__, __VA_ARGS__)

enum RvLogPriority {
  RV_LOG_ERROR = 3,
  RV_LOG_WARNING = 4,
  RV_LOG_INFO = 6,
  RV_LOG_DEBUG = 7,
  RV_LOG_DROP = 8
};
