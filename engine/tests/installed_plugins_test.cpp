// The engine's state names the plug-ins found in its plug-in folders, with
// the version each reports through its own version entry.
#include "QuorvexEngine.h"

#include "orv/testing/child_process.h"
#include "orv/testing/engine_state.h"
#include "orv/testing/eventually.h"
#include "orv/testing/files.h"
#include "orv/testing/processes.h"
#include "orv/testing/raw_http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orv::testing::eventually;
using orv::testing::parentOf;
using orv::testing::processGone;
using orv::testing::roundTrip;
using namespace std::chrono_literals;

std::vector<std::string> linesOf(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(EngineInstalledPlugins, ListedFromThePerUserFolderWithTheirVersions) {
  std::optional<orv::testing::TempHome> home(std::in_place, "orv_engine_home_");
  const fs::path folder =
      home->path() / "Library/Application Support/Brindle Technologies/orvane/plugins";
  fs::create_directories(folder);
  for (const char* name : {"libkeyStrand.dylib", "libheraldscan.dylib"})
    fs::copy_file(fs::path(ORV_BUNDLE_PLUGINS) / name, folder / name);
  std::ofstream(folder / "libbroken.dylib") << "not a library";
  std::ofstream(folder / "notes.txt") << "not a plug-in";
  fs::create_directories(folder / "libfolder.dylib");

  char* text = nullptr;
  ASSERT_EQ(QXEN_Get("@config", &text, nullptr), 0);
  const auto config = nlohmann::json::parse(text)["Config"];
  QXEN_ReleaseJsonString(text);
  home.reset();

  EXPECT_EQ(config["Plugins"], nlohmann::json::parse(R"([
      {"Name":"libheraldscan.dylib","Major":0,"Minor":3},
      {"Name":"libkeyStrand.dylib","Major":1,"Minor":4}])"));
  ASSERT_TRUE(config["PluginDirectory"].is_array());
  ASSERT_EQ(config["PluginDirectory"].size(), 2u);
  EXPECT_EQ(config["PluginDirectory"][0], folder.string());
  const std::string bundle = config["PluginDirectory"][1];
  EXPECT_EQ(bundle.substr(bundle.size() - 16), "/PlugIns/plugins");
}

const char kPluginFolder[] = "Library/Application Support/Brindle Technologies/orvane/plugins";

const std::string kGet =
    "POST /get HTTP/1.1\r\nHost: x\r\nAuthorization: Basic a2lsbjpkcm9w\r\n"
    "Content-Length: 13\r\n\r\n{\"Path\": \"$\"}";

// A running engine, in a HOME of its own with an empty per-user plug-in
// folder; the plug-ins get their loads file.
class RunningEngine {
 public:
  RunningEngine() : home_("orv_engine_plugins_"), folder_(home_.path() / kPluginFolder) {
    fs::create_directories(folder_);
    ::setenv("ORV_PROBE_LOADS", loads().c_str(), 1);
  }
  ~RunningEngine() {
    QXEN_Uninitialize();
    ::unsetenv("ORV_PROBE_LOADS");
  }
  bool start() {
    if (QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN) != 0) return false;
    port_ = orv::testing::enginePort();
    return port_ > 0;
  }
  const fs::path& home() const { return home_.path(); }
  const fs::path& folder() const { return folder_; }
  fs::path loads() const { return home_.path() / "loads"; }
  int port() const { return port_; }
  // Whole files only, as the plug-in manager installs them.
  void install(const char* plugin, const char* name) const {
    fs::copy_file(plugin, home() / "next", fs::copy_options::overwrite_existing);
    fs::rename(home() / "next", folder_ / name);
  }
  // "Plugins" of the answer to /get; null when no answer came in time.
  nlohmann::json plugins(std::chrono::milliseconds bound = 20s) const {
    const auto reply = orv::testing::roundTrip(port_, kGet, bound);
    if (reply.status != 200) return nullptr;
    return nlohmann::json::parse(reply.body, nullptr, false)["Config"]["Plugins"];
  }

 private:
  orv::testing::TempHome home_;
  fs::path folder_;
  int port_ = 0;
};

nlohmann::json probe(const char* name, int minor) {
  return {{"Name", name}, {"Major", 7}, {"Minor", minor}};
}

// A running engine reads each plug-in's version once, in a process of its
// own, and again only when the file changes, also when it is replaced under
// the same name: the probe plug-in notes every load, its process and the
// descriptors it holds.
TEST(EngineInstalledPlugins, VersionsAreReadOnceAndAgainWhenAFileChanges) {
  RunningEngine engine;
  engine.install(ORV_VERSION_PROBE_1, "libprobe.dylib");
  ASSERT_TRUE(engine.start());
  const auto probe1 = nlohmann::json::array({probe("libprobe.dylib", 1)});
  const auto probe2 = nlohmann::json::array({probe("libprobe.dylib", 2)});

  EXPECT_TRUE(eventually([&] { return engine.plugins() == probe1; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(engine.plugins(), probe1);
  // Loaded by a process that holds none of the engine's descriptors.
  const auto loads = linesOf(engine.loads());
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_NE(std::stoi(loads[0]), ::getpid());
  EXPECT_EQ(loads[0].substr(loads[0].find(' ')), " 0");

  engine.install(ORV_VERSION_PROBE_2, "libprobe.dylib");
  EXPECT_TRUE(eventually([&] { return engine.plugins() == probe2; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.plugins(), probe2);
  EXPECT_EQ(linesOf(engine.loads()).size(), 2u);

  fs::remove(engine.folder() / "libprobe.dylib");
  EXPECT_TRUE(eventually([&] { return engine.plugins() == nlohmann::json::array(); }));
  EXPECT_EQ(linesOf(engine.loads()).size(), 2u);
}

// A copy in progress (the first 8,000 bytes of a plug-in), a file that is no
// library and a plug-in that crashes while it loads: each is skipped with a
// log line and the engine serves on; the copy is read again once it is whole.
TEST(EngineInstalledPlugins, NoFileInAPluginFolderEndsTheEngine) {
  RunningEngine engine;
  const std::string whole =
      orv::testing::readFile(fs::path(ORV_BUNDLE_PLUGINS) / "libheraldscan.dylib");
  ASSERT_GT(whole.size(), 8000u);
  const fs::path copy = engine.folder() / "libheraldscan.dylib";
  std::ofstream(copy, std::ios::binary) << whole.substr(0, 8000);
  std::ofstream(engine.folder() / "libnotalibrary.dylib") << "not a library";
  engine.install(ORV_VERSION_PROBE_CRASH, "libstartupcrash.dylib");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(engine.start());

  EXPECT_EQ(engine.plugins(), nlohmann::json::array());
  // Read and skipped: an empty list is no proof that they were.
  EXPECT_TRUE(eventually([&] { return linesOf(engine.loads()).size() == 1; }));
  EXPECT_EQ(engine.plugins(), nlohmann::json::array());
  EXPECT_EQ(roundTrip(engine.port(), "GET / HTTP/1.1\r\n\r\n").status, 200);

  std::ofstream(copy, std::ios::binary | std::ios::app) << whole.substr(8000);
  EXPECT_TRUE(eventually([&] {
    return engine.plugins() ==
           nlohmann::json::parse(R"([{"Name":"libheraldscan.dylib","Major":0,"Minor":3}])");
  }));
  QXEN_Uninitialize();
  const std::string log = testing::internal::GetCapturedStderr();
  for (const char* name : {"libheraldscan.dylib", "libnotalibrary.dylib", "libstartupcrash.dylib"})
    EXPECT_NE(log.find("skipped " + (engine.folder() / name).string() + ": "), std::string::npos)
        << name << "\n"
        << log;
}

// A plug-in that hangs in its version entry holds up no request: /get
// answers with the versions last read after a short wait, the other
// requests at once, and the hanging reader is ended, so a change after it
// is read. (Every client has a deadline far below the hang.)
TEST(EngineInstalledPlugins, AHangingPluginHoldsUpNoRequest) {
  RunningEngine engine;
  engine.install(ORV_VERSION_PROBE_HANG, "libhang.dylib");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] { return linesOf(engine.loads()).size() == 1; }));
  const int reader = std::stoi(linesOf(engine.loads())[0]);

  EXPECT_EQ(engine.plugins(5s), nlohmann::json::array());
  EXPECT_EQ(roundTrip(engine.port(), "GET / HTTP/1.1\r\n\r\n", 5s).status, 200);
  EXPECT_EQ(roundTrip(engine.port(),
                      "POST /set_interface_filters HTTP/1.1\r\nAuthorization: Basic "
                      "a2lsbjpkcm9w\r\nContent-Length: 2\r\n\r\n[]",
                      5s)
                .status,
            200);

  engine.install(ORV_VERSION_PROBE_1, "libprobe.dylib");
  EXPECT_TRUE(eventually(
      [&] { return engine.plugins(5s) == nlohmann::json::array({probe("libprobe.dylib", 1)}); }));
  EXPECT_TRUE(eventually([&] { return ::kill(reader, 0) != 0; })) << "reader " << reader;
  QXEN_Uninitialize();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("answering with the versions last read"), std::string::npos) << log;
  EXPECT_NE(
      log.find("skipped " + (engine.folder() / "libhang.dylib").string() + ": no version within"),
      std::string::npos)
      << log;
}

// A /get waits only for files still in the folder: one that waits for a
// file still being read is answered once the file is gone, at the next look
// (here the next /get's), not after its full wait, and logs no wait.
TEST(EngineInstalledPlugins, AGetDoesNotWaitForARemovedFile) {
  RunningEngine engine;
  engine.install(ORV_VERSION_PROBE_HANG, "libhang.dylib");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] { return linesOf(engine.loads()).size() == 1; }));

  orv::testing::Connection waiting(engine.port());
  waiting.send(kGet);
  // Time for the watch to take the file into this /get's wait, so that the
  // removal comes during it (the case holds however late the look is).
  std::this_thread::sleep_for(200ms);
  fs::remove(engine.folder() / "libhang.dylib");
  EXPECT_EQ(engine.plugins(), nlohmann::json::array());
  EXPECT_EQ(orv::testing::bodyOf(waiting.readAll()).substr(0, 1), "{");
  QXEN_Uninitialize();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("not read within"), std::string::npos) << log;
}

// The processes a plug-in's loads noted: the loading ones and those the
// plug-in started ("child PID").
std::vector<pid_t> notedProcesses(const fs::path& loads) {
  std::vector<pid_t> pids;
  for (const auto& line : linesOf(loads))
    pids.push_back(std::stoi(line.rfind("child ", 0) == 0 ? line.substr(6) : line));
  return pids;
}

bool answered(const orv::testing::Connection& connection) {
  pollfd fd{connection.fd(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1;
}

// The engine's lines, in a file opened beforehand: a test that takes every
// descriptor must still read them. Appended to, so that lines others append
// to the same file (the plug-ins' loads) keep the order they came in.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& file)
      : file_(::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
        saved_(::dup(2)) {
    if (file_ >= 0) ::dup2(file_, 2);
  }
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(file_);
  }
  std::string text() const {
    std::string text(1 << 16, '\0');
    const ssize_t n = ::pread(file_, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  }

 private:
  int file_;
  int saved_;
};

// While /gets wait for a plug-in that is still being read, every other
// request is answered at once: the waits are not on the server's thread.
// A /get waits at most 1 s, so a round tells only when the other requests
// were answered within 1 s of its start; a machine too busy for that makes
// another round, with a hanging file of its own (a file whose read was
// ended is not waited for again).
TEST(EngineInstalledPlugins, GetsThatWaitForVersionsHoldUpNoOtherRequest) {
  RunningEngine engine;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(engine.start());
  const std::string filters =
      "POST /set_interface_filters HTTP/1.1\r\nAuthorization: Basic a2lsbjpkcm9w\r\n"
      "Content-Length: 2\r\n\r\n[]";
  bool told = false;
  for (int round = 0; round < 10 && !told; ++round) {
    SCOPED_TRACE(round);
    const auto start = std::chrono::steady_clock::now();
    engine.install(ORV_VERSION_PROBE_HANG, ("libhang" + std::to_string(round) + ".dylib").c_str());
    std::vector<orv::testing::Connection> gets;
    for (int i = 0; i < 4; ++i) {
      gets.emplace_back(engine.port());
      gets.back().send(kGet);
    }
    bool getsWaited = true;
    for (const std::string& other : {std::string("GET / HTTP/1.1\r\n\r\n"), filters}) {
      EXPECT_EQ(roundTrip(engine.port(), other).status, 200);
      for (const auto& get : gets) getsWaited = getsWaited && !answered(get);
    }
    // Before its 1 s no /get is due: one answered then did not wait.
    told = std::chrono::steady_clock::now() - start < 1s;
    if (told) EXPECT_TRUE(getsWaited);
    for (auto& get : gets) EXPECT_EQ(orv::testing::bodyOf(get.readAll()).substr(0, 1), "{");
  }
  EXPECT_TRUE(told) << "no round within 1 s: the other requests waited behind the /gets";
  QXEN_Uninitialize();
  testing::internal::GetCapturedStderr();
}

// Each version is listed as soon as it is read: a file whose reader hangs
// holds up only itself, not the files after it, however many hang. The
// engine's lines go to the loads file, so loads and ends (a hanging reader
// is ended after 5 s) are in the order they came: more readers ran at once
// than the four that read side by side at full pace, so the hanging ones
// gave up their places. (That needs only seven loads within 5 s.)
TEST(EngineInstalledPlugins, ASlowFileHoldsUpOnlyItself) {
  RunningEngine engine;
  engine.install(ORV_VERSION_PROBE_1, "liba_first.dylib");
  for (int i = 0; i < 20; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "libhang%02d.dylib", i);
    engine.install(ORV_VERSION_PROBE_HANG, name);
  }
  engine.install(ORV_VERSION_PROBE_2, "libz_last.dylib");
  StderrToFile log(engine.loads());
  ASSERT_TRUE(engine.start());

  const auto both =
      nlohmann::json::array({probe("liba_first.dylib", 1), probe("libz_last.dylib", 2)});
  EXPECT_TRUE(eventually([&] { return engine.plugins() == both; })) << log.text();
  const auto isLoad = [](const std::string& line) {
    return !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]));
  };
  const auto loads = [&] {
    const auto lines = linesOf(engine.loads());
    return std::count_if(lines.begin(), lines.end(), isLoad);
  };
  EXPECT_TRUE(eventually([&] { return loads() == 22; })) << log.text();
  QXEN_Uninitialize();

  // Loaded and not yet ended: at most four hanging readers, the first file
  // and the last (which end unlogged), had each waited for its place.
  long running = 0;
  long most = 0;
  for (const auto& line : linesOf(engine.loads())) {
    if (isLoad(line)) most = std::max(most, ++running);
    if (line.find("no version within") != std::string::npos) --running;
  }
  EXPECT_GT(most, 6) << most << " at once\n" << log.text();
}

// A file never read gets its first look however many plug-ins hang: past
// the 32 readers that may run for files read before, a new file still
// starts at the readers' pace, not once a hanging reader is ended (5 s).
TEST(EngineInstalledPlugins, AFileNeverReadIsReadHoweverManyHang) {
  RunningEngine engine;
  for (int i = 0; i < 33; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "libhang%02d.dylib", i);
    engine.install(ORV_VERSION_PROBE_HANG, name);
  }
  engine.install(ORV_VERSION_PROBE_1, "libz_last.dylib");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(engine.start());

  EXPECT_TRUE(eventually(
      [&] { return engine.plugins() == nlohmann::json::array({probe("libz_last.dylib", 1)}); }));
  QXEN_Uninitialize();
  const std::string log = testing::internal::GetCapturedStderr();
  // Listed before any hanging reader was ended.
  EXPECT_EQ(log.find("no version within"), std::string::npos) << log;
  EXPECT_EQ(notedProcesses(engine.loads()).size(), 34u);
}

// The answer a plug-in gives is used though a process it started holds the
// reader's descriptors, and that process is ended with its reader.
TEST(EngineInstalledPlugins, AnAnswerIsUsedWhateverThePluginStarts) {
  RunningEngine engine;
  engine.install(ORV_VERSION_PROBE_FORK, "libfork.dylib");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(engine.start());

  EXPECT_TRUE(eventually(
      [&] { return engine.plugins() == nlohmann::json::array({probe("libfork.dylib", 5)}); }));
  const auto noted = notedProcesses(engine.loads());
  ASSERT_EQ(noted.size(), 2u);
  for (const pid_t pid : noted) EXPECT_TRUE(eventually([&] { return processGone(pid); })) << pid;
  QXEN_Uninitialize();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("skipped"), std::string::npos) << log;
}

// /gets that wait for a plug-in still being read hold their connections, so
// only a bound of them wait: beyond it /get is answered at once with the
// versions read so far, so more /gets than the server keeps connections are
// all answered, not refused, and the server has room for everyone else.
TEST(EngineInstalledPlugins, GetsThatWaitTakeNoMoreThanABoundOfConnections) {
  RunningEngine engine;
  engine.install(ORV_VERSION_PROBE_HANG, "libhang.dylib");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] { return linesOf(engine.loads()).size() == 1; }));

  // Beyond the 256 connections the server keeps: all waiting, the last
  // ones would find no room.
  constexpr int kGets = 400;
  std::vector<orv::testing::Connection> gets;
  for (int i = 0; i < kGets; ++i) {
    gets.emplace_back(engine.port());
    gets.back().send(kGet);
  }
  std::vector<bool> ended(kGets, false);
  int replies = 0;  // with the state; the others were refused
  const auto collect = [&] {
    for (int i = 0; i < kGets; ++i) {
      pollfd ready{gets[i].fd(), POLLIN, 0};
      if (ended[i] || ::poll(&ready, 1, 0) != 1) continue;
      ended[i] = true;
      if (orv::testing::bodyOf(gets[i].readAll()).substr(0, 1) == "{") ++replies;
    }
    return replies;
  };
  // At most a quarter of the connections wait (1 s each); the rest are
  // answered at once.
  EXPECT_TRUE(eventually([&] { return collect() >= kGets - 64; }, 60s)) << replies;
  EXPECT_EQ(roundTrip(engine.port(), "GET / HTTP/1.1\r\n\r\n", 5s).status, 200);
  QXEN_Uninitialize();
  testing::internal::GetCapturedStderr();
}

// Every descriptor of the process taken but one while it lives: a folder can
// still be listed, but no pipe made for a reader.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit low = before_;
    low.rlim_cur = std::min(before_.rlim_cur, static_cast<rlim_t>(highest) + 64);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    if (!taken_.empty()) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorShortage() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before_);
  }

 private:
  rlimit before_{};
  std::vector<int> taken_;
};

// A descriptor shortage of the engine's own is no fault of the file: the
// file is read again at the next look and listed once it can be read.
TEST(EngineInstalledPlugins, AReadTheEngineCouldNotDoIsTriedAgain) {
  RunningEngine engine;
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.plugins(), nlohmann::json::array());
  fs::copy_file(ORV_VERSION_PROBE_1, engine.home() / "next");
  const std::string path = (engine.folder() / "libprobe.dylib").string();
  StderrToFile log(engine.home() / "log");
  bool tried = false;
  {
    DescriptorShortage shortage;
    fs::rename(engine.home() / "next", path);
    tried = eventually(
        [&] { return log.text().find("cannot read " + path + " now: ") != std::string::npos; });
  }
  EXPECT_TRUE(tried) << log.text();
  EXPECT_TRUE(eventually([&] {
    return engine.plugins() == nlohmann::json::array({probe("libprobe.dylib", 1)});
  })) << log.text();
}

// Without a running engine "@config" reads on the caller's thread: a file it
// cannot read now (here: its reader program is missing beside a copy of the
// engine library) is left out with a line, and read at the next request.
TEST(EngineInstalledPlugins, ConfigWithoutTheEngineReadsAgainWhatItCouldNotRead) {
  Dl_info linked{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&QXEN_Get), &linked), 0);
  const fs::path frameworks = fs::path(linked.dli_fname).parent_path();
  orv::testing::TempDir copy("orv_engine_copy_");
  fs::copy_file(linked.dli_fname, copy.path() / "libQuorvexEngine.so");
  // Never closed: the copy's state lives until the process ends.
  void* engine = ::dlopen((copy.path() / "libQuorvexEngine.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(engine, nullptr) << ::dlerror();
  const auto get = reinterpret_cast<decltype(&QXEN_Get)>(::dlsym(engine, "QXEN_Get"));
  const auto release = reinterpret_cast<decltype(&QXEN_ReleaseJsonString)>(
      ::dlsym(engine, "QXEN_ReleaseJsonString"));
  ASSERT_TRUE(get && release);

  orv::testing::TempHome home("orv_engine_home_");
  const fs::path folder = home.path() / kPluginFolder;
  fs::create_directories(folder);
  fs::copy_file(ORV_VERSION_PROBE_1, folder / "libprobe.dylib");
  const auto plugins = [&] {
    char* text = nullptr;
    if (get("@config", &text, nullptr) != 0) return nlohmann::json();
    auto list = nlohmann::json::parse(text)["Config"]["Plugins"];
    release(text);
    return list;
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(plugins(), nlohmann::json::array());
  fs::copy_file(frameworks / "qxen_plugin_version", copy.path() / "qxen_plugin_version");
  EXPECT_EQ(plugins(), nlohmann::json::array({probe("libprobe.dylib", 1)}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("cannot read " + (folder / "libprobe.dylib").string() + " now: cannot start"),
            std::string::npos)
      << log;
}

// A start that cannot make the watch thread fails, and leaves the engine
// answering as one that was never started: "@config" reads on the caller's
// thread rather than waiting for a watch that never came. The thread limit
// holds only for a user other than root, so the child drops to "nobody".
TEST(EngineInstalledPlugins, AWatchThatCannotStartLeavesNoRequestWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);  // a request that waits for good ends the child
        ::unsetenv("HOME");
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        rlimit one{};
        ::getrlimit(RLIMIT_NPROC, &one);
        one.rlim_cur = 1;
        if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(3);
        if (QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN) == 0) ::_exit(4);
        char* text = nullptr;
        if (QXEN_Get("@config", &text, nullptr) != 0) ::_exit(5);
        QXEN_ReleaseJsonString(text);
        ::_exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// However the engine ends, no process that loaded a plug-in file lives on:
// neither the reader held by a plug-in that hangs nor what the plug-in
// started.
TEST(EngineInstalledPlugins, NoReaderOutlivesItsEngine) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    orv::testing::TempHome home("orv_engine_end_");
    const fs::path folder = home.path() / kPluginFolder;
    fs::create_directories(folder);
    fs::copy_file(ORV_VERSION_PROBE_FORKHANG, folder / "libforkhang.dylib");
    const fs::path loads = home.path() / "loads";
    ::setenv("ORV_PROBE_LOADS", loads.c_str(), 1);
    orv::testing::ChildProcess engine({std::getenv("ORV_AGENT_EXE"), "--serverd", "1"});
    ::unsetenv("ORV_PROBE_LOADS");
    ASSERT_TRUE(engine.running());
    ASSERT_TRUE(eventually([&] { return notedProcesses(loads).size() == 2; }));
    std::vector<pid_t> processes = notedProcesses(loads);
    processes.push_back(parentOf(processes.front()));  // the reader that watches the loader
    for (const pid_t pid : processes) ASSERT_FALSE(processGone(pid)) << pid;

    ::kill(engine.pid(), signal);
    engine.wait();
    for (const pid_t pid : processes)
      EXPECT_TRUE(eventually([&] { return processGone(pid); })) << pid;
  }
}

// Every process that maps one of `files` (plug-in copies in a test's
// folders) ended when this goes: what a failed case leaves does not sleep on.
class EndsWhatMaps {
 public:
  explicit EndsWhatMaps(std::vector<std::string> files) : files_(std::move(files)) {}
  ~EndsWhatMaps() {
    for (const auto& file : files_)
      for (const pid_t pid : orv::testing::processesMapping(file)) ::kill(pid, SIGKILL);
  }

 private:
  std::vector<std::string> files_;
};

// The ways the escaping probe plug-in leaves its reader's process group
// (ORV_PROBE_ESCAPE), each with the processes it notes: its loader and those
// it leaves running.
struct Escape {
  const char* how;
  std::size_t noted;
};
const Escape kEscapes[] = {{"child-session", 2}, {"double-fork", 2}, {"loader-session", 1}};

// Nothing a plug-in starts outlives its reader, whatever sessions it
// starts or parent-death signal it clears, whether the read ends on its own
// (the hanging plug-in's time is up) or the engine ends (SIGTERM, SIGKILL):
// nothing is left that maps the file. The rows run side by side, each an
// engine in a HOME of its own.
TEST(EngineInstalledPlugins, NothingAPluginStartsOutlivesItsReader) {
  struct Row {
    const char* escape;
    std::size_t noted;
    int signal;  // that ends the engine; 0: the engine runs on
    std::string name() const { return std::string(escape) + "-" + std::to_string(signal); }
  };
  std::vector<Row> rows;
  for (const Escape& escape : kEscapes)
    for (const int signal : {0, SIGTERM, SIGKILL})
      rows.push_back({escape.how, escape.noted, signal});

  orv::testing::TempHome base("orv_engine_escape_");
  const auto folderOf = [&](const Row& row) { return base.path() / row.name() / kPluginFolder; };
  const auto fileOf = [&](const Row& row) { return (folderOf(row) / "libescape.dylib").string(); };
  const auto loadsOf = [&](const Row& row) { return base.path() / row.name() / "loads"; };
  std::vector<std::string> files;
  for (const Row& row : rows) files.push_back(fileOf(row));
  const EndsWhatMaps leftovers(files);
  std::vector<std::unique_ptr<orv::testing::ChildProcess>> engines;
  for (const Row& row : rows) {
    fs::create_directories(folderOf(row));
    fs::copy_file(ORV_VERSION_PROBE_ESCAPE, fileOf(row));
    ::setenv("HOME", (base.path() / row.name()).c_str(), 1);
    ::setenv("ORV_PROBE_LOADS", loadsOf(row).c_str(), 1);
    ::setenv("ORV_PROBE_ESCAPE", row.escape, 1);
    engines.push_back(std::make_unique<orv::testing::ChildProcess>(
        std::vector<std::string>{std::getenv("ORV_AGENT_EXE"), "--serverd", "1"}));
  }
  ::setenv("HOME", base.str().c_str(), 1);
  ::unsetenv("ORV_PROBE_LOADS");
  ::unsetenv("ORV_PROBE_ESCAPE");

  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name());
    ASSERT_TRUE(engines[i]->running());
    ASSERT_TRUE(
        eventually([&] { return notedProcesses(loadsOf(rows[i])).size() == rows[i].noted; }, 60s));
    for (const pid_t pid : notedProcesses(loadsOf(rows[i]))) ASSERT_FALSE(processGone(pid)) << pid;
  }
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].signal != 0) ::kill(engines[i]->pid(), rows[i].signal);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].signal != 0) engines[i]->wait();
  // A reader gives up after 5 s; the bound is far beyond that.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    EXPECT_TRUE(eventually([&] { return orv::testing::processesMapping(fileOf(row)).empty(); },
                           std::max(left, 0ms)));
    for (const pid_t pid : notedProcesses(loadsOf(row))) EXPECT_TRUE(processGone(pid)) << pid;
  }
}

// The same when the engine stops (QXEN_Uninitialize) while plug-ins that
// left their reader's process group hang.
TEST(EngineInstalledPlugins, NothingAPluginStartsOutlivesTheEnginesStop) {
  for (const Escape& escape : kEscapes) {
    SCOPED_TRACE(escape.how);
    RunningEngine engine;
    const std::string file = (engine.folder() / "libescape.dylib").string();
    const EndsWhatMaps leftovers({file});
    engine.install(ORV_VERSION_PROBE_ESCAPE, "libescape.dylib");
    ::setenv("ORV_PROBE_ESCAPE", escape.how, 1);
    const bool started = engine.start();
    ASSERT_TRUE(started);
    ASSERT_TRUE(eventually([&] { return notedProcesses(engine.loads()).size() == escape.noted; }));
    ::unsetenv("ORV_PROBE_ESCAPE");

    QXEN_Uninitialize();
    EXPECT_TRUE(eventually([&] { return orv::testing::processesMapping(file).empty(); }, 30s));
  }
}

// Only the reader itself may say that it could not try: a plug-in whose
// loading process says so ("failed: ...") is the file's fault, read once and
// left out until it changes, and no /get waits for it.
TEST(EngineInstalledPlugins, AReaderFaultAPluginClaimsIsTheFilesFault) {
  RunningEngine engine;
  engine.install(ORV_VERSION_PROBE_FAILED, "libfailed.dylib");
  StderrToFile log(engine.home() / "log");
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] { return linesOf(engine.loads()).size() == 1; }));
  const std::string skipped = "skipped " + (engine.folder() / "libfailed.dylib").string() + ": ";
  ASSERT_TRUE(eventually([&] { return log.text().find(skipped) != std::string::npos; }))
      << log.text();

  // Past a few of the watch's looks (one a second).
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(engine.plugins(), nlohmann::json::array());
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(linesOf(engine.loads()).size(), 1u);
  QXEN_Uninitialize();
  const std::string text = log.text();
  EXPECT_EQ(text.find("cannot read"), std::string::npos) << text;
  EXPECT_EQ(text.find("not read within"), std::string::npos) << text;
}

// An engine that runs as PID 1 (here: as the subreaper of what its process
// starts) gets what is left when a plug-in ends its own reader: the loading
// process, ended by its parent-death signal. It reaps it, and still tells
// the reader's end (its signal) from it.
TEST(EngineInstalledPlugins, WhatIsOrphanedToTheEngineIsReaped) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  RunningEngine engine;
  engine.install(ORV_VERSION_PROBE_KILLREADER, "libkillreader.dylib");
  StderrToFile log(engine.home() / "log");
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] { return linesOf(engine.loads()).size() == 1; }));
  const pid_t loader = notedProcesses(engine.loads()).front();

  // Not even a zombie.
  EXPECT_TRUE(eventually([&] { return orv::testing::processState(loader) == 0; }))
      << orv::testing::processState(loader);
  EXPECT_EQ(engine.plugins(), nlohmann::json::array());
  const std::string skipped = "skipped " + (engine.folder() / "libkillreader.dylib").string() +
                              ": reading it ended with signal 9";
  EXPECT_TRUE(eventually([&] { return log.text().find(skipped) != std::string::npos; }))
      << log.text();
  QXEN_Uninitialize();
}

}  // namespace
