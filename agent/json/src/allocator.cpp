#include "orv/json/allocator.h"

#include "log.h"
#include "strings.h"

#include <map>
#include <mutex>

namespace orv {
namespace json {
namespace {

// Both live until the process ends: pools (the configuration's among them)
// may be destroyed while statics are torn down.
struct Stats {
  std::recursive_mutex mutex;
  long allocators = 0;
  long long chunkCapacity = 0;
};
Stats& stats() {
  static Stats* s = new Stats;
  return *s;
}

struct Strings {
  std::mutex mutex;
  std::map<const char*, std::size_t> capacities;
};
Strings& strings() {
  static Strings* s = new Strings;
  return *s;
}

unsigned hex(int identifier) { return static_cast<unsigned>(identifier); }

}  // namespace

AllocatorStats allocatorStats() {
  std::lock_guard<std::recursive_mutex> lock(stats().mutex);
  AllocatorStats out;
  out.allocators = stats().allocators;
  out.chunkCapacity = stats().chunkCapacity;
  return out;
}

namespace detail {

void allocatorCreated(int identifier) {
  std::lock_guard<std::recursive_mutex> lock(stats().mutex);
  const long count = ++stats().allocators;
  if (kTrace) complain("[0x%x] rapidJson: MemoryPoolAllocator ctor: %li\n", hex(identifier), count);
}

void allocatorDestroyed(int identifier) {
  std::lock_guard<std::recursive_mutex> lock(stats().mutex);
  const long count = --stats().allocators;
  if (kTrace) complain("[0x%x] rapidJson: MemoryPoolAllocator dtor: %li\n", hex(identifier), count);
}

void chunkAdded(int identifier, std::size_t capacity) {
  std::lock_guard<std::recursive_mutex> lock(stats().mutex);
  stats().chunkCapacity += static_cast<long long>(capacity);
  if (kTrace)
    complain("[0x%x] rapidJson: MemoryPoolAllocator: AddChunk: memory: %lli\n", hex(identifier),
             stats().chunkCapacity);
}

void chunksCleared(int identifier, std::size_t capacity) {
  std::lock_guard<std::recursive_mutex> lock(stats().mutex);
  stats().chunkCapacity -= static_cast<long long>(capacity);
  if (kTrace)
    complain("[0x%x] rapidJson: MemoryPoolAllocator: clear(%zu): memory: %lli\n", hex(identifier),
             capacity, stats().chunkCapacity);
}

void mallocProhibited(std::size_t size) {
  complain("rapidJson: Malloc: allocation prohibited, size = %zu\n", size);
  if (kCounting) {
    const AllocatorStats s = allocatorStats();
    complain("rapidJson: MemoryPoolAllocator: number of allocator: %li, memory allocated: %lli\n",
             s.allocators, s.chunkCapacity);
  }
}

void complainBadUserBuffer() {
  complain("rapidJson: MemoryPoolAllocator: user buffer missing or too small, not used\n");
}

void rememberString(const char* buffer, std::size_t capacity) {
  std::lock_guard<std::mutex> lock(strings().mutex);
  strings().capacities[buffer] = capacity;
}

std::size_t stringCapacityOf(const char* buffer) {
  std::lock_guard<std::mutex> lock(strings().mutex);
  const auto it = strings().capacities.find(buffer);
  return it == strings().capacities.end() ? 0 : it->second;
}

void forgetStrings(const void* begin, const void* end) {
  const char* b = static_cast<const char*>(begin);
  const char* e = static_cast<const char*>(end);
  std::lock_guard<std::mutex> lock(strings().mutex);
  auto& map = strings().capacities;
  map.erase(map.lower_bound(b), map.lower_bound(e));
}

}  // namespace detail
}  // namespace json
}  // namespace orv
