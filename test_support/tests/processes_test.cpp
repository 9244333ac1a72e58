// Looks at other processes: a process found by its command line, seen going,
// and a read of one that went halfway through.
#include "orv/testing/processes.h"

#include "orv/testing/child_process.h"
#include "orv/testing/eventually.h"
#include "orv/testing/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace orv::testing;

// A process that ends between the open and the read of its /proc file: the
// read fails with ESRCH. Read through a std::istreambuf_iterator, that
// failure is thrown; these looks must give "" instead.
TEST(Processes, AReadOfOneThatWentHalfwayIsEmptyNotAnError) {
  ChildProcess child({"sleep", "100"});
  ASSERT_TRUE(child.running());
  const std::string proc = "/proc/" + std::to_string(child.pid()) + "/";
  std::vector<int> open;
  for (const char* name : {"cmdline", "stat"})
    open.push_back(::open((proc + name).c_str(), O_RDONLY));
  child.stop();  // ended and reaped

  for (const int fd : open) {
    ASSERT_GE(fd, 0);
    std::string text = "unread";
    EXPECT_NO_THROW(text = readFile("/proc/self/fd/" + std::to_string(fd)));
    EXPECT_EQ(text, "");
    ::close(fd);
  }
}

TEST(Processes, FindsAChildByItsCommandLineAndSeesItGo) {
  // sleep adds up its arguments; the second only makes this one findable.
  const std::string mark = "0.0" + std::to_string(::getpid());
  ChildProcess child({"sleep", "100", mark});
  ASSERT_TRUE(child.running());
  const pid_t pid = child.pid();
  const std::string wanted = std::string("100") + '\0' + mark + '\0';

  ASSERT_TRUE(eventually([&] { return commandLine(pid).find(wanted) != std::string::npos; }));
  EXPECT_EQ(processesWhoseCommandLineHolds(wanted), std::vector<pid_t>{pid});
  EXPECT_EQ(parentOf(pid), ::getpid());
  EXPECT_FALSE(processGone(pid));

  // Killed, not yet reaped: a zombie, gone though it still takes signal 0.
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return processState(pid) == 'Z'; }));
  EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(processesWhoseCommandLineHolds(wanted).empty());

  child.wait();
  EXPECT_EQ(processState(pid), 0);
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(parentOf(pid), -1);
  EXPECT_EQ(commandLine(pid), "");
}

TEST(Processes, FindsTheProcessesThatMapAFile) {
  ChildProcess child({"sleep", "100"});
  ASSERT_TRUE(child.running());
  const pid_t pid = child.pid();
  // Its program, mapped once it runs.
  std::string program;
  ASSERT_TRUE(eventually([&] {
    char path[4096];
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path);
    program = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
    return program.find("sleep") != std::string::npos;
  }));
  std::vector<pid_t> mapping;
  EXPECT_TRUE(eventually([&] {
    mapping = processesMapping(program);
    return std::find(mapping.begin(), mapping.end(), pid) != mapping.end();
  })) << program;
  EXPECT_EQ(std::find(mapping.begin(), mapping.end(), ::getpid()), mapping.end());
  child.stop();
  mapping = processesMapping(program);
  EXPECT_EQ(std::find(mapping.begin(), mapping.end(), pid), mapping.end());
}

}  // namespace
