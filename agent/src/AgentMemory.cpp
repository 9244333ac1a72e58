#include "AgentMemory.h"

#include <cstring>

namespace {
AgentMemory* g_memory = nullptr;
}  // namespace

AgentMemory::AgentMemory() : QSharedMemory("orvane_agent_memory") { g_memory = this; }

AgentMemory::~AgentMemory() {
  if (g_memory == this) g_memory = nullptr;
}

AgentMemory* AgentMemory::instance() { return g_memory; }

bool AgentMemory::open(bool create) {
  if (!create) return attach(QSharedMemory::ReadWrite);
  if (!QSharedMemory::create(sizeof(SharedRecord), QSharedMemory::ReadWrite)) return false;
  const SharedRecord zero;
  lock();
  std::memcpy(data(), &zero, sizeof zero);
  unlock();
  return true;
}

void AgentMemory::update(const std::function<void(void*)>& change) {
  if (!isAttached() || !lock()) return;
  change(data());
  unlock();
}

SharedRecord AgentMemory::read() {
  SharedRecord record;
  if (!isAttached() || !lock()) return record;
  std::memcpy(&record, constData(), sizeof record);
  unlock();
  return record;
}
