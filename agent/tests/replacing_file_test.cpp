// Files written whole through a temporary file: what one write's sweep of the
// folder may take away.
#include "ReplacingFile.h"

#include "orv/testing/files.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <string>

#ifdef __linux__
namespace {
// On NFS, flock is a lock of the whole process (the client takes a POSIX
// lock on the server): one process never conflicts with itself. While set,
// every flock of this process succeeds, as it does there.
std::atomic<bool> g_flockLikeNfs{false};
}  // namespace

// Ours in place of the C library's, for every caller in this process.
extern "C" int flock(int fd, int operation) noexcept {
  if (g_flockLikeNfs) return 0;
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}
#endif

namespace {

namespace fs = std::filesystem;
using orv::ReplacingFile;
using orv::testing::readFile;

bool write(ReplacingFile& file, const std::string& text) {
  return file.write(text.data(), text.size());
}

// Two writes of one file alive at once in one process, and a sweep of the
// folder meanwhile: neither loses its temporary file, also where flock does
// not tell this process's writes from a dead writer's (NFS). A file left by a
// dead writer still goes.
TEST(ReplacingFile, ASweepSparesTheWritesOfThisProcess) {
#ifndef __linux__
  GTEST_SKIP() << "flock is simulated on Linux only";
#else
  for (const bool likeNfs : {false, true}) {
    SCOPED_TRACE(likeNfs ? "flock as on NFS" : "flock");
    const orv::testing::TempDir folder("orv_replacing_");
    const std::string target = folder.str() + "/config.json";
    const std::string stale = folder.str() + "/.orvtmp-0123456789az";
    orv::testing::writeFile(stale, "left by a killed agent");
    g_flockLikeNfs = likeNfs;
    struct Restore {
      ~Restore() { g_flockLikeNfs = false; }
    } restore;

    ReplacingFile first(target);
    ASSERT_TRUE(first.open());
    EXPECT_FALSE(fs::exists(stale));
    ASSERT_TRUE(write(first, "first"));
    ReplacingFile second(target);
    ASSERT_TRUE(second.open());  // sweeps the folder
    ASSERT_TRUE(write(second, "second"));
    orv::removeStaleTemporaryFiles(folder.str());

    EXPECT_TRUE(first.commit());
    EXPECT_EQ(readFile(target), "first");
    EXPECT_TRUE(second.commit());
    EXPECT_EQ(readFile(target), "second");
    int left = 0;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      EXPECT_EQ(entry.path(), target);
      ++left;
    }
    EXPECT_EQ(left, 1);
  }
#endif
}

}  // namespace
