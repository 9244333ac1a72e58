// A shared-memory block under the key "orvane_agent_memory" holding one
// SharedRecord. Kept for exchanging state between agent processes; nothing
// creates it yet.
#pragma once

#include <QSharedMemory>

#include <cstdint>
#include <functional>

struct SharedRecord {
  char reserved[32] = {};
  std::int32_t values[4] = {0, 0, 0, 0};
};
static_assert(sizeof(SharedRecord) == 48, "the block holds exactly one 48-byte record");

// Required by the interface; nothing here calls it yet.
class AgentMemory : public QSharedMemory {
  Q_OBJECT
 public:
  AgentMemory();
  ~AgentMemory() override;

  static AgentMemory* instance();

  // create: a new zeroed block; otherwise attach to the existing one.
  bool open(bool create);
  // Runs the callable on the block's data under the block's lock.
  void update(const std::function<void(void*)>& change);
  SharedRecord read();
};
