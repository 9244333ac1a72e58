#include "orv/json/json.h"

#include "rvlog/captured_system_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

using orv::json::Allocator;
using orv::json::allocatorStats;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(jsonPoolAllocator, FiveThenOneAreEightBytesApart) {
  Allocator pool;
  char* a = static_cast<char*>(pool.Malloc(5));
  char* b = static_cast<char*>(pool.Malloc(1));
  EXPECT_EQ(address(b) - address(a), 8u);
}

TEST(jsonPoolAllocator, EveryBlockIsAlignedForAValue) {
  Allocator pool(256);
  for (std::size_t size : {1u, 2u, 3u, 4u, 5u, 7u, 9u, 13u, 16u, 17u, 100u, 300u}) {
    void* p = pool.Malloc(size);
    EXPECT_EQ(address(p) % 8, 0u) << "size " << size;
    std::memset(p, 0xAB, size);
  }
}

TEST(jsonPoolAllocator, ZeroSizeGivesAUsablePointer) {
  Allocator pool;
  void* a = pool.Malloc(0);
  void* b = pool.Malloc(0);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, b);
}

TEST(jsonPoolAllocator, FirstChunkIsTakenAtConstruction) {
  const auto before = allocatorStats();
  {
    Allocator pool(1024);
    EXPECT_EQ(pool.Capacity(), 1024u);
    EXPECT_EQ(pool.Size(), 0u);
    const auto during = allocatorStats();
    EXPECT_EQ(during.allocators, before.allocators + 1);
    EXPECT_EQ(during.chunkCapacity, before.chunkCapacity + 1024);
  }
  const auto after = allocatorStats();
  EXPECT_EQ(after.allocators, before.allocators);
  EXPECT_EQ(after.chunkCapacity, before.chunkCapacity);
}

TEST(jsonPoolAllocator, DocumentWithoutAllocatorMakesA65536BytePool) {
  const auto before = allocatorStats();
  {
    orv::json::Document document;
    EXPECT_EQ(document.GetAllocator().Capacity(), 65536u);
    EXPECT_EQ(allocatorStats().allocators, before.allocators + 1);
    EXPECT_EQ(allocatorStats().chunkCapacity, before.chunkCapacity + 65536);
  }
  EXPECT_EQ(allocatorStats().allocators, before.allocators);
  EXPECT_EQ(allocatorStats().chunkCapacity, before.chunkCapacity);
}

TEST(jsonPoolAllocator, ChunksAreAddedAsNeededAndCounted) {
  const auto before = allocatorStats();
  Allocator pool(64);
  pool.Malloc(40);
  pool.Malloc(40);  // does not fit: a second chunk of 64
  EXPECT_EQ(pool.Capacity(), 128u);
  pool.Malloc(1000);  // larger than a chunk: a chunk of its own size
  EXPECT_EQ(pool.Capacity(), 128u + 1000u);
  EXPECT_EQ(allocatorStats().chunkCapacity, before.chunkCapacity + 1128);
  pool.Clear();
  EXPECT_EQ(pool.Capacity(), 0u);
  EXPECT_EQ(allocatorStats().chunkCapacity, before.chunkCapacity);
  // A cleared pool still allocates.
  EXPECT_NE(pool.Malloc(8), nullptr);
  EXPECT_EQ(allocatorStats().chunkCapacity, before.chunkCapacity + 64);
}

TEST(jsonPoolAllocator, ReallocGrowsTheNewestBlockInPlace) {
  Allocator pool(1024);
  char* p = static_cast<char*>(pool.Malloc(16));
  std::memcpy(p, "0123456789abcdef", 16);
  EXPECT_EQ(pool.Realloc(p, 16, 64), p);
  EXPECT_EQ(pool.Size(), 64u);
  EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0);
}

TEST(jsonPoolAllocator, ReallocMovesAnOlderBlockAndKeepsItsBytes) {
  Allocator pool(1024);
  char* p = static_cast<char*>(pool.Malloc(16));
  std::memcpy(p, "0123456789abcdef", 16);
  pool.Malloc(8);
  char* q = static_cast<char*>(pool.Realloc(p, 16, 32));
  EXPECT_NE(q, p);
  EXPECT_EQ(std::memcmp(q, "0123456789abcdef", 16), 0);
}

TEST(jsonPoolAllocator, ReallocCases) {
  Allocator pool(1024);
  char* p = static_cast<char*>(pool.Malloc(32));
  EXPECT_EQ(pool.Realloc(p, 32, 8), p);   // shrinking keeps the block
  EXPECT_EQ(pool.Realloc(p, 32, 32), p);  // same size too
  void* fresh = pool.Realloc(nullptr, 0, 24);
  EXPECT_NE(fresh, nullptr);
  EXPECT_EQ(pool.Size(), 32u + 24u);
}

TEST(jsonPoolAllocator, ReallocOfTheNewestBlockMovesWhenTheChunkIsFull) {
  Allocator pool(64);
  char* p = static_cast<char*>(pool.Malloc(48));
  std::memset(p, 'x', 48);
  char* q = static_cast<char*>(pool.Realloc(p, 48, 128));
  EXPECT_NE(q, p);
  EXPECT_EQ(q[47], 'x');
}

TEST(jsonPoolAllocator, UserBufferIsTheFirstChunkAndIsNotCounted) {
  alignas(8) static char buffer[512];
  const auto before = allocatorStats();
  {
    Allocator pool(buffer, sizeof buffer, 1024);
    char* p = static_cast<char*>(pool.Malloc(16));
    EXPECT_GE(p, buffer);
    EXPECT_LT(p, buffer + sizeof buffer);
    EXPECT_EQ(allocatorStats().chunkCapacity, before.chunkCapacity);
    pool.Malloc(1000);  // a chunk of 1024 from the base allocator
    EXPECT_EQ(allocatorStats().chunkCapacity, before.chunkCapacity + 1024);
    pool.Clear();
    EXPECT_EQ(pool.Size(), 0u);
    EXPECT_EQ(pool.Malloc(16), p);  // the buffer is reused from its start
  }
  EXPECT_EQ(allocatorStats().chunkCapacity, before.chunkCapacity);
  EXPECT_EQ(allocatorStats().allocators, before.allocators);
}

TEST(jsonPoolAllocator, UnalignedUserBufferIsUsedFromItsFirstAlignedByte) {
  alignas(8) static char buffer[256];
  Allocator pool(buffer + 3, sizeof buffer - 3, 1024);
  void* p = pool.Malloc(8);
  EXPECT_EQ(address(p) % 8, 0u);
  EXPECT_GE(static_cast<char*>(p), buffer + 3);
  EXPECT_LT(static_cast<char*>(p), buffer + sizeof buffer);
  EXPECT_LE(pool.Capacity(), sizeof buffer - 8 - 24);
}

TEST(jsonPoolAllocator, TooSmallUserBufferIsIgnoredWithAComplaint) {
  orv::testing::CapturedSystemLog log;
  alignas(8) char tiny[8];
  Allocator pool(tiny, sizeof tiny, 256);
  EXPECT_EQ(log.lines().size(), 1u);
  void* p = pool.Malloc(16);
  EXPECT_TRUE(p < static_cast<void*>(tiny) || p >= static_cast<void*>(tiny + sizeof tiny));
  EXPECT_EQ(pool.Capacity(), 256u);
}

TEST(jsonPoolAllocator, ProhibitedMallocLogsAndStillAllocates) {
  orv::testing::CapturedSystemLog log;
  Allocator pool(1024);
  pool.setProhibit(true);
  EXPECT_NE(pool.Malloc(12), nullptr);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, 3);
  EXPECT_EQ(lines[0].text, "rapidJson: Malloc: allocation prohibited, size = 12\n");
  const auto stats = allocatorStats();
  EXPECT_EQ(lines[1].text, "rapidJson: MemoryPoolAllocator: number of allocator: " +
                               std::to_string(stats.allocators) +
                               ", memory allocated: " + std::to_string(stats.chunkCapacity) + "\n");
}

TEST(jsonPoolAllocator, IdentifierConstructorUsesTheDefaultChunk) {
  Allocator pool(orv::json::AllocatorId{7});
  EXPECT_EQ(pool.identifier(), 7);
  EXPECT_EQ(pool.Capacity(), 65536u);
  Allocator plain(1024);
  EXPECT_EQ(plain.identifier(), -1);
}

TEST(jsonPoolAllocator, TracingIsOffInThisBuild) {
  orv::testing::CapturedSystemLog log;
  {
    Allocator pool(128);
    pool.Malloc(500);
  }
  EXPECT_TRUE(log.lines().empty());
}

// A base allocator that runs dry after a number of blocks.
struct RationedAllocator {
  static const bool kNeedFree = true;
  static int remaining;
  void* Malloc(std::size_t size) {
    if (remaining <= 0) return nullptr;
    --remaining;
    return std::malloc(size);
  }
  void* Realloc(void* p, std::size_t, std::size_t size) { return std::realloc(p, size); }
  static void Free(void* p) { std::free(p); }
};
int RationedAllocator::remaining = 0;
static_assert(RationedAllocator::kNeedFree, "frees its blocks");

TEST(jsonPoolAllocator, NoFirstChunkFailsConstructionWithBadAlloc) {
  const auto before = allocatorStats();
  RationedAllocator::remaining = 0;
  using Pool = orv::json::MemoryPoolAllocator<RationedAllocator>;
  EXPECT_THROW(Pool pool(256), std::bad_alloc);
  EXPECT_EQ(allocatorStats().allocators, before.allocators);
  EXPECT_EQ(allocatorStats().chunkCapacity, before.chunkCapacity);
}

TEST(jsonPoolAllocator, NoFurtherChunkFailsTheAllocationWithBadAlloc) {
  const auto before = allocatorStats();
  RationedAllocator::remaining = 1;
  {
    orv::json::MemoryPoolAllocator<RationedAllocator> pool(64);
    EXPECT_NE(pool.Malloc(32), nullptr);
    EXPECT_THROW(pool.Malloc(64), std::bad_alloc);
    EXPECT_NE(pool.Malloc(32), nullptr);  // what is left of the chunk still serves
    EXPECT_EQ(allocatorStats().chunkCapacity, before.chunkCapacity + 64);
  }
  EXPECT_EQ(allocatorStats().chunkCapacity, before.chunkCapacity);
}

TEST(jsonPoolAllocator, SizesThatCannotBeRoundedFailWithBadAlloc) {
  Allocator pool(64);
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  for (std::size_t size : {max, max - 3, max - 7}) {
    EXPECT_THROW(pool.Malloc(size), std::bad_alloc) << size;
  }
  EXPECT_EQ(pool.Capacity(), 64u);
}

}  // namespace
