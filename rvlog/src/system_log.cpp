#include "rvlog/system_log.h"

#include <syslog.h>
#include <atomic>

namespace {
std::atomic<RvSystemLogSink> g_sink{nullptr};
}

extern "C" void rv_system_log(int priority, const char* text) {
  if (RvSystemLogSink sink = g_sink.load(std::memory_order_acquire)) {
    sink(priority, text);
    return;
  }
  // "%s" keeps a percent sign in the text from being read as a directive.
  syslog(priority, "%s", text);
}

extern "C" RvSystemLogSink rv_set_system_log_sink(RvSystemLogSink sink) {
  return g_sink.exchange(sink, std::memory_order_acq_rel);
}
