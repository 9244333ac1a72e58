// What the version reader qxen_plugin_version and the engine agree on: the
// reader answers one line on descriptor 3, within its own time limit.
#pragma once

#include <chrono>
#include <cstddef>

namespace qxen::reader {

constexpr int kAnswerFd = 3;
// The reader gives up on a file after this long; the engine ends the
// reader's whole process group itself a little later if it has not.
constexpr std::chrono::seconds kReadTime{5};
// "MAJOR MINOR", or one of these followed by the reason.
constexpr char kFileFault[] = "error: ";  // the file gives no version: kept until it changes
constexpr char kOwnFault[] = "failed: ";  // the reader could not try now: tried again
// Longer answers are not the reader's.
constexpr std::size_t kMaxAnswer = 256;

}  // namespace qxen::reader
