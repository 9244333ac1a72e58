// The plug-in log file: folder, separator lines, line format, shrinking,
// switching, and the cases where there is nowhere to write.
#include "RavennaDeviceLog.h"
#include "access_test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace Keystrand;
using orv::testing::LogHome;
namespace fs = std::filesystem;

namespace {

const std::string kSeparator = "\n" + std::string(80, '*') + "\n";

std::string bytes(std::size_t count, char first) {
  std::string text(count, 'x');
  // A recognisable pattern, so the kept tail can be checked.
  for (std::size_t i = 0; i < count; ++i) text[i] = static_cast<char>(first + i % 23);
  return text;
}

}  // namespace

TEST(Log, FirstUseCreatesTheFolderAndTheProvisionalFile) {
  // The log is process-wide: only a process that has not logged yet shows
  // its first use (ctest runs each case in a process of its own).
  const auto* unit = testing::UnitTest::GetInstance();
  if (unit->test_to_run_count() != 1) GTEST_SKIP() << "needs a process of its own";
  LogHome home;
  ASSERT_FALSE(fs::exists(home.logDir()));
  testing::internal::CaptureStdout();
  LogLine() << "Plugin Factory initialized";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Log dir not found, creating: " + home.logDir().string() + "/\n");
  ASSERT_TRUE(fs::is_directory(home.logDir()));
  const std::string text = orv::testing::readFile(home.logDir() / "Keystrand_uninit.log");
  ASSERT_EQ(text.rfind(kSeparator, 0), 0u);
  const std::string line = text.substr(kSeparator.size());
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d:\tPlugin Factory initialized\n)")))
      << line;
  EXPECT_EQ(RavennaDeviceLog::SLogDir(), fs::path(home.logDir().string() + "/"));
}

TEST(Log, SwitchingOpensTheNewFileWithASeparator) {
  LogHome home;
  RavennaDeviceLog::SSet(RavennaDeviceLog::kProvisionalName);
  LogLine() << "early";
  RavennaDeviceLog::SSet("keystrand");
  LogLine() << "Accepted device JSON";
  RavennaDeviceLog::SSet("keystrand");
  LogLine() << "Creating new proxy for device at "
            << "10.0.0.5"
            << ":" << 80 << "...";
  const auto lines = orv::testing::lines(orv::testing::readFile(home.logDir() / "keystrand"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], std::string(80, '*'));
  EXPECT_NE(lines[2].find(":\tAccepted device JSON"), std::string::npos);
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], std::string(80, '*'));
  EXPECT_NE(lines[5].find(":\tCreating new proxy for device at 10.0.0.5:80..."), std::string::npos);
  const auto early = orv::testing::readFile(home.logDir() / "Keystrand_uninit.log");
  EXPECT_NE(early.find(":\tearly\n"), std::string::npos);
  EXPECT_EQ(early.find("Accepted"), std::string::npos);
}

// What the plug-in does when it is unloaded or the process ends; a line
// after it (an entry that the host calls from its own clean-up at exit)
// still finds a log.
TEST(Log, ALineAfterClosingOpensTheLogAgain) {
  LogHome home;
  RavennaDeviceLog::SSet("keystrand");
  LogLine() << "before";
  RavennaDeviceLog::SClose();
  RavennaDeviceLog::SClose();
  LogLine() << "after";
  const std::string device = orv::testing::readFile(home.logDir() / "keystrand");
  EXPECT_NE(device.find(":\tbefore\n"), std::string::npos);
  EXPECT_EQ(device.find("after"), std::string::npos);
  const std::string reopened = orv::testing::readFile(home.logDir() / "Keystrand_uninit.log");
  ASSERT_EQ(reopened.rfind(kSeparator, 0), 0u) << reopened;
  EXPECT_NE(reopened.find(":\tafter\n"), std::string::npos);
}

TEST(Log, LargeFilesAreCutToTheirLastMebibyteWhenOpened) {
  struct Case {
    std::uintmax_t size;
    bool shrinks;
  };
  for (const Case& c : {Case{4194305, true}, Case{4194304, false}, Case{100, false}}) {
    SCOPED_TRACE(c.size);
    LogHome home;
    fs::create_directories(home.logDir());
    const std::string old = bytes(c.size, 'A');
    std::ofstream(home.logDir() / "keystrand", std::ios::binary) << old;
    RavennaDeviceLog::SSet("keystrand");
    LogLine() << "after";
    const std::string text = orv::testing::readFile(home.logDir() / "keystrand");
    const std::string kept = c.shrinks ? old.substr(old.size() - 1048576) : old;
    ASSERT_EQ(text.compare(0, kept.size(), kept), 0);
    EXPECT_EQ(text.compare(kept.size(), kSeparator.size(), kSeparator), 0);
    EXPECT_NE(text.find(":\tafter\n", kept.size()), std::string::npos);
  }
}

TEST(Log, WithoutHomeLinesAreDropped) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  unsetenv("HOME");
  testing::internal::CaptureStderr();
  RavennaDeviceLog::SSet("keystrand");
  LogLine() << "dropped";
  RavennaDeviceLog::SWriteLine("dropped too");
  const std::string err = testing::internal::GetCapturedStderr();
  if (old) setenv("HOME", saved.c_str(), 1);
  EXPECT_NE(err.find("HOME is not set"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists("keystrand")) << "nothing falls back to the working folder";
}

TEST(Log, MissingParentFoldersAreMade) {
  LogHome home(false);  // no Library/Logs yet
  testing::internal::CaptureStdout();
  RavennaDeviceLog::SSet("keystrand");
  LogLine() << "kept";
  testing::internal::GetCapturedStdout();
  EXPECT_NE(orv::testing::readFile(home.logDir() / "keystrand").find("kept"), std::string::npos);
}

TEST(Log, AFolderThatCannotBeMadeDropsLines) {
  LogHome home(false);
  std::ofstream(home.path() / "Library") << "a file where the folder should be";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  RavennaDeviceLog::SSet("keystrand");
  LogLine() << "dropped";
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to find log folder"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(home.logDir()));
}

TEST(Log, AFileThatCannotBeOpenedFallsBackToTheWorkingFolder) {
  LogHome home;
  fs::create_directories(home.logDir() / "keystrand");  // a folder where the file should be
  const fs::path workDir = home.path() / "work";
  fs::create_directories(workDir);
  const fs::path oldDir = fs::current_path();
  fs::current_path(workDir);
  testing::internal::CaptureStderr();
  RavennaDeviceLog::SSet("keystrand");
  LogLine() << "here instead";
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string text = orv::testing::readFile(workDir / "keystrand");
  fs::current_path(oldDir);
  EXPECT_EQ(err, "Failed to create log file at: " + home.logDir().string() + "/\n");
  EXPECT_NE(text.find(":\there instead\n"), std::string::npos);
}

TEST(Log, LinesNeverInterleaveWhileTheLogIsSwitched) {
  LogHome home;
  RavennaDeviceLog::SSet("keystrand");
  constexpr int kWriters = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kLines; ++i)
        LogLine() << "writer " << w << " line " << i << " " << std::string(50, 'a' + w);
    });
  }
  std::thread switcher([] {
    for (int i = 0; i < 50; ++i) RavennaDeviceLog::SSet("keystrand");
  });
  for (auto& t : writers) t.join();
  switcher.join();
  const std::regex shape(R"(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d:\twriter (\d) line \d+ ([a-d])+)");
  int count = 0;
  for (const auto& line :
       orv::testing::lines(orv::testing::readFile(home.logDir() / "keystrand"))) {
    if (line.empty() || line == std::string(80, '*')) continue;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    EXPECT_EQ(line.substr(line.size() - 50), std::string(50, 'a' + std::stoi(match[1])));
    ++count;
  }
  EXPECT_EQ(count, kWriters * kLines);
}

TEST(Log, APieceThatLogsItselfDoesNotDeadlock) {
  LogHome home;
  RavennaDeviceLog::SSet("keystrand");
  const auto inner = [] {
    LogLine() << "inner";
    return 5;
  };
  LogLine() << "outer " << inner();
  const auto lines = orv::testing::lines(orv::testing::readFile(home.logDir() / "keystrand"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find(":\tinner"), std::string::npos);
  EXPECT_NE(lines[3].find(":\touter 5"), std::string::npos);
}

TEST(Log, DateAndTimeFormat) {
  EXPECT_TRUE(std::regex_match(RavennaDeviceLog::SCurrentDateTime(),
                               std::regex(R"(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d)")));
}

// The size rule holds while lines are written, not only when the file is
// opened: a plug-in that runs for days keeps its file bounded.
TEST(Log, ALongRunStaysWithinTheSizeRule) {
  LogHome home;
  RavennaDeviceLog::SSet("keystrand");
  const fs::path file = home.logDir() / "keystrand";
  const std::string line(1000, 'w');
  std::uintmax_t largest = 0;
  const int count = 5500;  // some 5.3 MiB of lines
  for (int i = 0; i < count; ++i) {
    LogLine() << i << ' ' << line;
    largest = std::max(largest, fs::file_size(file));
  }
  LogLine() << "last";
  const std::uintmax_t bound =
      RavennaDeviceLog::kShrinkAbove + RavennaDeviceLog::kWriteSlack + line.size() + 64;
  EXPECT_LE(largest, bound);
  const std::string text = orv::testing::readFile(file);
  EXPECT_LT(text.size(), bound);
  EXPECT_GE(text.size(), RavennaDeviceLog::kShrinkTo);
  // The newest lines are the ones kept.
  EXPECT_NE(text.find(":\t" + std::to_string(count - 1) + " w"), std::string::npos);
  EXPECT_NE(text.find(":\tlast\n"), std::string::npos);
  EXPECT_EQ(text.find(":\t0 w"), std::string::npos);
}
