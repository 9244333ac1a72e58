// The temporary folders, HOME and child processes that the other tests use.
#include "orv/testing/files.h"
#include "orv/testing/child_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace orv::testing;

TEST(TempFolders, GoWithEverythingInThemAndHomeComesBack) {
  const std::string before = std::getenv("HOME") ? std::getenv("HOME") : "";
  fs::path dir, home;
  {
    TempDir temp("orv_files_test_");
    dir = temp.path();
    // Not ==: TMPDIR may end in a slash ("/tmp/"), and "/tmp/" != "/tmp".
    EXPECT_TRUE(fs::equivalent(dir.parent_path(), fs::temp_directory_path()));
    EXPECT_EQ(dir.filename().string().rfind("orv_files_test_", 0), 0u);
    writeFile(dir / "a" / "b" / "c.txt", "line\r\nbytes\x01");
    EXPECT_EQ(readFile(dir / "a" / "b" / "c.txt"), "line\r\nbytes\x01");
    fs::permissions(dir / "a", fs::perms::none);  // even a closed folder goes
    {
      TempHome temp("orv_files_home_");
      home = temp.path();
      EXPECT_EQ(std::getenv("HOME"), home.string());
      EXPECT_NE(home, dir);
    }
    EXPECT_FALSE(fs::exists(home));
    EXPECT_EQ(std::getenv("HOME") ? std::getenv("HOME") : "", before);
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(readFile(dir / "a" / "b" / "c.txt"), "");
  EXPECT_THROW(makeTempDir("no/such/folder/x"), std::exception);
}

TEST(ChildProcess, OutputExitStatusAndStop) {
  ChildProcess printer({"sh", "-c", "printf 'one\\ntwo'; exit 3"}, true);
  ASSERT_TRUE(printer.running());
  EXPECT_EQ(printer.readLine(), "one");
  EXPECT_EQ(printer.readLine(), "two");
  EXPECT_EQ(printer.readLine(), std::nullopt);
  const int status = printer.wait();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(printer.running());

  ChildProcess sleeper({"sleep", "600"});
  ASSERT_TRUE(sleeper.running());
  const int stopped = sleeper.stop();
  EXPECT_TRUE(WIFSIGNALED(stopped));
  EXPECT_EQ(WTERMSIG(stopped), SIGTERM);
  EXPECT_EQ(sleeper.stop(), -1);

  ChildProcess missing({"/nonexistent/program"});
  EXPECT_FALSE(missing.running());
}

}  // namespace
