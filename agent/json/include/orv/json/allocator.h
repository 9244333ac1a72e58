// Pool allocator of the agent's JSON documents. Values are carved from large
// chunks and only given back when the pool goes away; the process keeps count
// of live pools and of the chunk memory they hold.
#pragma once

#include "orv/json/config.h"

#include <rapidjson/allocators.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace orv {
namespace json {

// Process-wide usage of all pool allocators.
struct AllocatorStats {
  long allocators = 0;          // live pool allocators
  long long chunkCapacity = 0;  // bytes of chunk capacity they hold
};

// Read under the counters' mutex.
AllocatorStats allocatorStats();

// Names a pool in the trace lines (constructor taking an identifier).
struct AllocatorId {
  int value;
};

namespace detail {
// Counting and trace switches; fixed when the program is built.
#ifndef ORV_JSON_ALLOCATOR_COUNTING
#define ORV_JSON_ALLOCATOR_COUNTING 1
#endif
#ifndef ORV_JSON_ALLOCATOR_TRACE
#define ORV_JSON_ALLOCATOR_TRACE 0
#endif
constexpr bool kCounting = ORV_JSON_ALLOCATOR_COUNTING != 0;
constexpr bool kTrace = kCounting && ORV_JSON_ALLOCATOR_TRACE != 0;

void allocatorCreated(int identifier);
void allocatorDestroyed(int identifier);
void chunkAdded(int identifier, std::size_t capacity);
void chunksCleared(int identifier, std::size_t capacity);
void mallocProhibited(std::size_t size);
// Strings with a capacity are remembered by buffer address; a pool that
// frees or reuses memory forgets the strings that lived there.
void forgetStrings(const void* begin, const void* end);
void complainBadUserBuffer();
}  // namespace detail

// Meets RapidJSON's Allocator concept. Allocation sizes are rounded up to a
// multiple of 8 so that every value carved from a chunk is properly aligned.
template <typename BaseAllocator = rapidjson::CrtAllocator>
class MemoryPoolAllocator {
 public:
  static const bool kNeedFree = false;
  static constexpr std::size_t kDefaultChunkCapacity = 65536;
  static constexpr std::size_t kGranularity = 8;

  // Three 64-bit fields in front of every chunk.
  struct ChunkHeader {
    std::uint64_t capacity;
    std::uint64_t size;
    ChunkHeader* next;
  };
  static_assert(sizeof(ChunkHeader) % kGranularity == 0, "chunk data must stay aligned");

  explicit MemoryPoolAllocator(std::size_t chunkCapacity = kDefaultChunkCapacity,
                               BaseAllocator* baseAllocator = nullptr)
      : chunkCapacity_(chunkCapacity), baseAllocator_(baseAllocator) {
    construct();
  }

  explicit MemoryPoolAllocator(AllocatorId identifier) : identifier_(identifier.value) {
    construct();
  }

  // The buffer becomes the first chunk; it stays the caller's. A buffer that
  // is missing or too small to hold a chunk header is not used.
  MemoryPoolAllocator(void* buffer, std::size_t size,
                      std::size_t chunkCapacity = kDefaultChunkCapacity,
                      BaseAllocator* baseAllocator = nullptr)
      : chunkCapacity_(chunkCapacity), baseAllocator_(baseAllocator) {
    // The chunk starts at the buffer's first aligned byte.
    const std::size_t skip =
        buffer ? (kGranularity - reinterpret_cast<std::uintptr_t>(buffer) % kGranularity) %
                     kGranularity
               : 0;
    if (buffer && size > skip && size - skip > sizeof(ChunkHeader)) {
      userBuffer_ = static_cast<char*>(buffer) + skip;
      chunkHead_ = static_cast<ChunkHeader*>(userBuffer_);
      chunkHead_->capacity = (size - skip - sizeof(ChunkHeader)) & ~std::uint64_t(kGranularity - 1);
      chunkHead_->size = 0;
      chunkHead_->next = nullptr;
    } else {
      detail::complainBadUserBuffer();
    }
    construct();
  }

  MemoryPoolAllocator(const MemoryPoolAllocator&) = delete;
  MemoryPoolAllocator& operator=(const MemoryPoolAllocator&) = delete;

  ~MemoryPoolAllocator() {
    Clear();
    delete ownBaseAllocator_;
    if (detail::kCounting) detail::allocatorDestroyed(identifier_);
  }

  // Returns every chunk except the user buffer, which is emptied.
  void Clear() {
    if (detail::kCounting) {
      std::size_t freed = 0;
      for (ChunkHeader* c = chunkHead_; c && c != userBuffer_; c = c->next) freed += c->capacity;
      detail::chunksCleared(identifier_, freed);
    }
    while (chunkHead_ && chunkHead_ != userBuffer_) {
      ChunkHeader* next = chunkHead_->next;
      detail::forgetStrings(dataOf(chunkHead_), dataOf(chunkHead_) + chunkHead_->capacity);
      BaseAllocator::Free(chunkHead_);
      chunkHead_ = next;
    }
    if (chunkHead_ && chunkHead_ == userBuffer_) {
      detail::forgetStrings(dataOf(chunkHead_), dataOf(chunkHead_) + chunkHead_->capacity);
      chunkHead_->size = 0;
    }
  }

  // Total capacity and used size of all chunks.
  std::size_t Capacity() const {
    std::size_t n = 0;
    for (ChunkHeader* c = chunkHead_; c; c = c->next) n += c->capacity;
    return n;
  }
  std::size_t Size() const {
    std::size_t n = 0;
    for (ChunkHeader* c = chunkHead_; c; c = c->next) n += c->size;
    return n;
  }

  // Throws std::bad_alloc when no chunk can be had.
  void* Malloc(std::size_t size) {
    if (prohibit_) detail::mallocProhibited(size);
    const std::size_t raised = roundUp(size);
    if (!chunkHead_ || chunkHead_->size + raised > chunkHead_->capacity)
      addChunk(chunkCapacity_ > raised ? chunkCapacity_ : raised);
    char* p = dataOf(chunkHead_) + chunkHead_->size;
    chunkHead_->size += raised;
    return p;
  }

  void* Realloc(void* original, std::size_t originalSize, std::size_t newSize) {
    if (!original) return Malloc(newSize);
    if (newSize <= originalSize) return original;
    const std::size_t increment = roundUp(newSize - originalSize);
    // The newest allocation grows in place while its chunk has room.
    if (chunkHead_ &&
        static_cast<char*>(original) + originalSize == dataOf(chunkHead_) + chunkHead_->size &&
        increment <= chunkHead_->capacity - chunkHead_->size) {
      chunkHead_->size += increment;
      return original;
    }
    void* p = Malloc(newSize);
    std::memcpy(p, original, originalSize);
    return p;
  }

  static void Free(void*) {}

  // Nothing in the agent sets the flag; a prohibited pool logs its
  // allocations and refuses to be the target of a copy.
  bool prohibit() const { return prohibit_; }
  void setProhibit(bool on) { prohibit_ = on; }

  int identifier() const { return identifier_; }
  std::size_t chunkCapacity() const { return chunkCapacity_; }

 private:
  static char* dataOf(ChunkHeader* c) { return reinterpret_cast<char*>(c) + sizeof(ChunkHeader); }

  static std::size_t roundUp(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() - (kGranularity - 1)) throw std::bad_alloc();
    return (size + kGranularity - 1) & ~(kGranularity - 1);
  }

  void construct() {
    if (detail::kCounting) detail::allocatorCreated(identifier_);
    try {
      if (!baseAllocator_) baseAllocator_ = ownBaseAllocator_ = new BaseAllocator();
      if (!chunkHead_) addChunk(chunkCapacity_);
    } catch (...) {
      delete ownBaseAllocator_;
      if (detail::kCounting) detail::allocatorDestroyed(identifier_);
      throw;
    }
  }

  void addChunk(std::size_t capacity) {
    capacity = roundUp(capacity);
    if (capacity > std::numeric_limits<std::size_t>::max() - sizeof(ChunkHeader))
      throw std::bad_alloc();
    void* block = baseAllocator_->Malloc(sizeof(ChunkHeader) + capacity);
    if (!block) throw std::bad_alloc();
    if (detail::kCounting) detail::chunkAdded(identifier_, capacity);
    ChunkHeader* chunk = static_cast<ChunkHeader*>(block);
    chunk->capacity = capacity;
    chunk->size = 0;
    chunk->next = chunkHead_;
    chunkHead_ = chunk;
  }

  ChunkHeader* chunkHead_ = nullptr;
  std::size_t chunkCapacity_ = kDefaultChunkCapacity;
  void* userBuffer_ = nullptr;
  BaseAllocator* baseAllocator_ = nullptr;
  BaseAllocator* ownBaseAllocator_ = nullptr;
  bool prohibit_ = false;
  int identifier_ = -1;
};

}  // namespace json
}  // namespace orv
