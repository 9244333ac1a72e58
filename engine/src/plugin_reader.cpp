#include "plugin_reader.h"

#include "child_processes.h"
#include "version_answer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace qxen {

namespace {

// The reader lies beside the engine library (the bundle's Contents/Frameworks).
std::string readerPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&parseAnswer), &info) == 0 || !info.dli_fname) return {};
  return (std::filesystem::path(info.dli_fname).parent_path() / QXEN_VERSION_READER).string();
}

std::string withErrno(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// posix_spawn's set-up objects, destroyed whatever happens.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool haveActions = false;
  bool haveAttributes = false;
  ~SpawnSetup() {
    if (haveActions) ::posix_spawn_file_actions_destroy(&actions);
    if (haveAttributes) ::posix_spawnattr_destroy(&attributes);
  }
};

// The reader's standard input and output lead nowhere, its descriptor 3 to
// `answer`; it starts a process group of its own with no signal blocked.
// 0 or the error number.
int prepare(SpawnSetup& setup, int answer) {
  if (int e = ::posix_spawn_file_actions_init(&setup.actions)) return e;
  setup.haveActions = true;
  if (int e = ::posix_spawnattr_init(&setup.attributes)) return e;
  setup.haveAttributes = true;
  sigset_t none;
  sigemptyset(&none);
  if (int e = ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0))
    return e;
  if (int e = ::posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0))
    return e;
  if (int e = ::posix_spawn_file_actions_adddup2(&setup.actions, answer, reader::kAnswerFd))
    return e;
  if (int e = ::posix_spawnattr_setsigmask(&setup.attributes, &none)) return e;
  if (int e = ::posix_spawnattr_setpgroup(&setup.attributes, 0)) return e;
  return ::posix_spawnattr_setflags(&setup.attributes,
                                    POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

// The readers running, by pid: what reapOrphans leaves to them.
std::mutex readersMutex;
std::set<pid_t> readers;

// A reader whose answer pipe is closed ends what the plug-in started, then
// itself; it gets this long before its group is ended from here.
constexpr std::chrono::seconds kReaderCleanUp{2};

// Ends the group `leader` heads and reaps the leader. A reader that has not
// ended (its answer pipe is closed by then) is first given kReaderCleanUp:
// only it can end what left its group. The group goes while the unreaped
// leader still holds its number. The leader's wait status; none when
// another part of the process reaped it.
std::optional<int> endGroup(pid_t leader) {
  int status = 0;
  pid_t waited = 0;
  for (const auto until = std::chrono::steady_clock::now() + kReaderCleanUp;
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (info.si_pid == leader) break;
  }
  ::kill(-leader, SIGKILL);
  while ((waited = ::waitpid(leader, &status, 0)) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(readersMutex);
    readers.erase(leader);
  }
  if (waited != leader) return std::nullopt;
  return status;
}

}  // namespace

ReadOutcome parseAnswer(const std::string& line) {
  const auto faultAfter = [&](const char* prefix) -> std::optional<std::string> {
    if (line.rfind(prefix, 0) != 0) return std::nullopt;
    return line.substr(std::strlen(prefix));
  };
  if (auto why = faultAfter(reader::kOwnFault)) return {ReadOutcome::kOwnFault, {}, *why};
  if (auto why = faultAfter(reader::kFileFault)) return {ReadOutcome::kFileFault, {}, *why};
  Version version;
  const char* end = line.data() + line.size();
  auto [afterMajor, majorError] = std::from_chars(line.data(), end, version.first);
  if (majorError == std::errc() && afterMajor < end && *afterMajor == ' ') {
    auto [afterMinor, minorError] = std::from_chars(afterMajor + 1, end, version.second);
    if (minorError == std::errc() && afterMinor == end) return {ReadOutcome::kVersion, version, {}};
  }
  return {ReadOutcome::kFileFault, {}, "reading it gave no version"};
}

PluginReader::PluginReader(const std::string& file)
    : file_(file),
      started_(Clock::now()),
      // The reader ends itself at kReadTime; this is for a reader that cannot.
      deadline_(started_ + reader::kReadTime + std::chrono::seconds(1)) {
  start();
}

void PluginReader::start() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    outcome_ = ReadOutcome{ReadOutcome::kOwnFault, {}, withErrno("no pipe", errno)};
    return;
  }
  int write = ends[1];
  answer_ = ends[0];
  // The write end becomes descriptor 3 of the reader; one that already is 3
  // would keep its close-on-exec flag through the dup2 on some systems.
  if (write <= reader::kAnswerFd) {
    write = ::fcntl(ends[1], F_DUPFD_CLOEXEC, reader::kAnswerFd + 1);
    const int error = errno;
    ::close(ends[1]);
    if (write < 0) return finish({ReadOutcome::kOwnFault, {}, withErrno("no descriptor", error)});
  }
  const int flags = ::fcntl(answer_, F_GETFL);
  if (flags < 0 || ::fcntl(answer_, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(write);
    return finish({ReadOutcome::kOwnFault, {}, withErrno("no answer pipe", errno)});
  }
  const std::string program = readerPath();
  std::string arg0 = program, arg1 = file_;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  SpawnSetup setup;
  int error = prepare(setup, write);
  pid_t pid = -1;
  if (!error) {
    std::lock_guard<std::mutex> lock(readersMutex);
    error = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, environ);
    if (!error) readers.insert(pid);
  }
  ::close(write);
  if (error)
    return finish({ReadOutcome::kOwnFault, {}, withErrno("cannot start " + program, error)});
  group_ = pid;
}

PluginReader::~PluginReader() {
  // Closed first: the reader's sign to end what the plug-in started.
  if (answer_ >= 0) ::close(answer_);
  if (group_ > 0) endGroup(group_);
}

bool PluginReader::collect(Clock::time_point now) {
  if (outcome_) return true;
  for (;;) {
    char buffer[reader::kMaxAnswer];
    const ssize_t n = ::read(answer_, buffer, sizeof buffer);
    if (n > 0) {
      if (line_.size() < reader::kMaxAnswer) line_.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = line_.find('\n');
      // Whatever the plug-in's own processes still do: the answer is in.
      if (end != std::string::npos) {
        finish(parseAnswer(line_.substr(0, end)));
        return true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // Its end without a line: the reader did not end as it does.
    const std::optional<int> status = endGroup(group_);
    group_ = -1;
    if (status && WIFSIGNALED(*status))
      finish({ReadOutcome::kFileFault,
              {},
              "reading it ended with signal " + std::to_string(WTERMSIG(*status))});
    else
      finish({ReadOutcome::kFileFault, {}, "reading it gave no version"});
    return true;
  }
  if (now < deadline_) return false;
  finish({ReadOutcome::kFileFault,
          {},
          "no version within " + std::to_string(reader::kReadTime.count()) +
              " s, its reader was ended"});
  return true;
}

void PluginReader::finish(ReadOutcome outcome) {
  if (answer_ >= 0) ::close(answer_);
  answer_ = -1;
  if (group_ > 0) endGroup(group_);
  group_ = -1;
  outcome_ = std::move(outcome);
}

void reapOrphans() {
  // Only PID 1 and a subreaper get processes others left; elsewhere every
  // child has a part of this process that waits for it.
  int subreaper = 0;
  if (::getpid() != 1 && (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) != 0 || !subreaper)) return;
  const std::vector<ChildProcess> children = childProcesses();
  std::lock_guard<std::mutex> lock(readersMutex);
  for (const ChildProcess& child : children)
    if (child.ended && !readers.count(child.pid)) ::waitpid(child.pid, nullptr, WNOHANG);
}

}  // namespace qxen
