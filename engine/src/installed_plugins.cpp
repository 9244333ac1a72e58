#include "installed_plugins.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

extern char** environ;

namespace qxen {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Version = std::pair<int, int>;

// A /get waits this long for a change to be read, then answers with the
// versions last read.
constexpr std::chrono::seconds kAnswerWait{1};
// One file's reader is ended after this long (a plug-in that hangs in its
// start-up or version entry); the worker then goes on with the others.
constexpr std::chrono::seconds kReadTime{5};
// Files read side by side.
constexpr std::size_t kParallelReads = 4;
// The worker looks for changes this often on its own, so that a request
// seldom has to wait for it.
constexpr std::chrono::seconds kRecheck{1};
// Longer answers from a reader are not ours.
constexpr std::size_t kMaxAnswer = 256;

std::optional<std::string> executablePath() {
  char buffer[1024];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

void log(const char* format, const std::string& a, const std::string& b = {}) {
  std::fprintf(stderr, format, a.c_str(), b.c_str());
}

// The version reader lies beside the engine library (the bundle's
// Contents/Frameworks).
std::string readerPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&pluginDirectories), &info) == 0 || !info.dli_fname)
    return {};
  return (fs::path(info.dli_fname).parent_path() / QXEN_VERSION_READER).string();
}

// Starts the reader for one file, its answer coming through `answer` (read
// end, non-blocking). posix_spawn: nothing but exec runs in the child, as a
// process with threads requires.
pid_t spawnReader(const std::string& reader, const std::string& file, int& answer,
                  std::string& error) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    error = std::string("no pipe: ") + std::strerror(errno);
    return -1;
  }
  // The write end becomes descriptor 3 of the reader; one that already is 3
  // would keep its close-on-exec flag through the dup2 on some systems.
  if (ends[1] <= 3) {
    const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 4);
    ::close(ends[1]);
    ends[1] = moved;
  }
  ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
  // The worker's blocked signals are not the reader's.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::string arg0 = reader, arg1 = file;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int failed =
      ends[1] < 0 ? EMFILE
                  : ::posix_spawn(&pid, reader.c_str(), &actions, &attributes, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (ends[1] >= 0) ::close(ends[1]);
  if (failed) {
    ::close(ends[0]);
    error = "cannot start " + reader + ": " + std::strerror(failed);
    return -1;
  }
  answer = ends[0];
  return pid;
}

// "MAJOR MINOR" and nothing else.
std::optional<Version> parseAnswer(const std::string& answer) {
  int major = 0, minor = 0, used = 0;
  if (std::sscanf(answer.c_str(), "%d %d\n%n", &major, &minor, &used) != 2 ||
      static_cast<std::size_t>(used) != answer.size())
    return std::nullopt;
  return Version{major, minor};
}

struct Outcome {
  enum Kind { kNotRead, kRead, kSkipped } kind = kNotRead;  // not read: stopped first
  Version version{};
};

// The reader's answer and how it ended (a wait status; none when another
// part of the process reaped it).
Outcome judge(const std::string& file, const std::string& answer, std::optional<int> status) {
  const auto version = parseAnswer(answer);
  const bool exitedWell = !status || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  if (version && exitedWell) return {Outcome::kRead, *version};
  std::string why;
  if (status && WIFSIGNALED(*status))
    why = "reading it ended with signal " + std::to_string(WTERMSIG(*status));
  else if (answer.rfind("error: ", 0) == 0)
    why = answer.substr(7, answer.find('\n') - 7);
  else
    why = "reading it gave no version";
  log("QuorvexEngine stand-in: skipped %s: %s; read again when it changes\n", file, why);
  return {Outcome::kSkipped, {}};
}

void endReader(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Each file's version, read by a reader process of its own, a few side by
// side, each ended after kReadTime. `stop` ends every reader at once.
std::vector<Outcome> readVersions(const std::vector<std::string>& files,
                                  const std::atomic<bool>& stop) {
  std::vector<Outcome> outcomes(files.size());
  if (files.empty()) return outcomes;
  const std::string reader = readerPath();
  struct Running {
    std::size_t index;
    pid_t pid;
    int fd;  // -1 once the answer is complete
    std::string answer;
    Clock::time_point deadline;
  };
  std::vector<Running> running;
  std::size_t next = 0;
  while (next < files.size() || !running.empty()) {
    if (stop) {
      for (auto& r : running) {
        endReader(r.pid);
        if (r.fd >= 0) ::close(r.fd);
      }
      break;
    }
    while (next < files.size() && running.size() < kParallelReads) {
      const std::size_t index = next++;
      int fd = -1;
      std::string error;
      const pid_t pid = spawnReader(reader, files[index], fd, error);
      if (pid < 0) {
        log("QuorvexEngine stand-in: skipped %s: %s\n", files[index], error);
        outcomes[index].kind = Outcome::kSkipped;
        continue;
      }
      running.push_back({index, pid, fd, {}, Clock::now() + kReadTime});
    }
    // Until an answer comes, a reader ends, a deadline passes or the next
    // look at `stop`.
    std::vector<pollfd> waiting;
    auto wait = std::chrono::milliseconds(100);
    const auto now = Clock::now();
    for (const auto& r : running) {
      if (r.fd >= 0)
        waiting.push_back({r.fd, POLLIN, 0});
      else
        wait = std::min(wait, std::chrono::milliseconds(2));  // its exit is near
      wait = std::min(
          wait, std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(r.deadline - now)));
    }
    ::poll(waiting.data(), waiting.size(), static_cast<int>(wait.count()));
    for (auto it = running.begin(); it != running.end();) {
      Running& r = *it;
      while (r.fd >= 0) {
        char buffer[kMaxAnswer];
        const ssize_t n = ::read(r.fd, buffer, sizeof buffer);
        if (n > 0) {
          if (r.answer.size() <= kMaxAnswer) r.answer.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && errno == EAGAIN) {
          break;
        } else {
          ::close(r.fd);
          r.fd = -1;
        }
      }
      bool ended = false;
      std::optional<int> status;
      if (r.fd < 0) {
        int s = 0;
        const pid_t waited = ::waitpid(r.pid, &s, WNOHANG);
        if (waited == r.pid) {
          ended = true;
          status = s;
        } else if (waited < 0 && errno == ECHILD) {
          ended = true;  // reaped by someone else: the answer alone tells
        }
      }
      if (ended) {
        outcomes[r.index] = judge(files[r.index], r.answer, status);
        it = running.erase(it);
      } else if (Clock::now() >= r.deadline) {
        endReader(r.pid);
        if (r.fd >= 0) ::close(r.fd);
        log("QuorvexEngine stand-in: skipped %s: no version within %s s, its reader was ended; "
            "read again when it changes\n",
            files[r.index], std::to_string(kReadTime.count()));
        outcomes[r.index].kind = Outcome::kSkipped;
        it = running.erase(it);
      } else {
        ++it;
      }
    }
  }
  return outcomes;
}

}  // namespace

std::vector<std::string> pluginDirectories() {
  std::vector<std::string> folders;
  const char* home = std::getenv("HOME");
  if (home && *home)
    folders.push_back(std::string(home) +
                      "/Library/Application Support/Brindle Technologies/orvane/plugins");
  if (const auto executable = executablePath()) {
    const std::size_t macos = executable->find("MacOS");
    const std::string contents =
        macos == std::string::npos ? *executable : executable->substr(0, macos);
    folders.push_back(contents + "/PlugIns/plugins");
  }
  return folders;
}

namespace {

// What a folder's listing and its plug-in files' status say: a file that is
// added, removed, replaced or rewritten changes it.
struct FileStamp {
  std::string path;
  bool regular = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // ns
  std::int64_t changed = 0;   // ns
  bool operator==(const FileStamp& o) const {
    return path == o.path && regular == o.regular && device == o.device && inode == o.inode &&
           size == o.size && modified == o.modified && changed == o.changed;
  }
};

struct Fingerprint {
  std::vector<std::string> folders;
  std::vector<std::vector<FileStamp>> files;  // per folder, sorted by path
  bool operator==(const Fingerprint& o) const { return folders == o.folders && files == o.files; }
};

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Fingerprint fingerprint() {
  Fingerprint print;
  print.folders = pluginDirectories();
  for (const auto& folder : print.folders) {
    std::vector<FileStamp> stamps;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() != ".dylib") continue;
      FileStamp stamp;
      stamp.path = it->path().string();
      struct stat status {};
      if (::stat(stamp.path.c_str(), &status) == 0) {
        stamp.regular = S_ISREG(status.st_mode);
        stamp.device = status.st_dev;
        stamp.inode = status.st_ino;
        stamp.size = status.st_size;
        stamp.modified = nanoseconds(status.st_mtim);
        stamp.changed = nanoseconds(status.st_ctim);
      }
      stamps.push_back(std::move(stamp));
    }
    std::sort(stamps.begin(), stamps.end(),
              [](const FileStamp& a, const FileStamp& b) { return a.path < b.path; });
    print.files.push_back(std::move(stamps));
  }
  return print;
}

nlohmann::json describe(const std::vector<nlohmann::json>& plugins,
                        const std::vector<std::string>& folders) {
  return {{"Plugins", plugins}, {"PluginDirectory", folders}};
}

// The last versions read and what their folders looked like. A worker reads
// them: whenever a request finds the folders changed, and once a second on
// its own. A request waits for it at most kAnswerWait, then takes each
// file's version last read. Without a worker the caller reads them itself.
class VersionCache {
 public:
  static VersionCache& instance() {
    static VersionCache* cache = new VersionCache;  // the worker may outlive static destruction
    return *cache;
  }

  nlohmann::json config() {
    const Fingerprint now = fingerprint();
    std::unique_lock<std::mutex> lock(mutex_);
    if (last_ && last_->first == now) return last_->second;
    if (worker_.joinable() && !stop_) {
      const std::uint64_t ticket = ++asked_;
      wake_.notify_all();
      if (done_.wait_for(lock, kAnswerWait, [&] { return answered_ >= ticket || stop_; }) && last_)
        return last_->second;
      std::fprintf(stderr,
                   "QuorvexEngine stand-in: plug-in versions not read within %lld s; "
                   "answering with the versions last read\n",
                   static_cast<long long>(kAnswerWait.count()));
      return listed(now);
    }
    lock.unlock();
    static const std::atomic<bool> never{false};
    nlohmann::json config = *load(now, never);
    lock.lock();
    last_.emplace(now, config);
    return config;
  }

  void startWorker() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (worker_.joinable()) return;
    stop_ = false;
    ++asked_;  // a first read at once
    worker_ = std::thread([this] { work(); });
  }

  void stopWorker() {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      worker.swap(worker_);
    }
    wake_.notify_all();
    done_.notify_all();
    if (worker.joinable()) worker.join();
  }

 private:
  void work() {
    ::pthread_setname_np(::pthread_self(), "qxen-plugins");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, kRecheck, [&] { return stop_ || asked_ > answered_; });
      if (stop_) break;
      // Each request asked before the folders are looked at is answered by
      // what is read now.
      const std::uint64_t ticket = asked_;
      lock.unlock();
      const Fingerprint now = fingerprint();
      bool same = false;
      {
        std::lock_guard<std::mutex> peek(mutex_);
        same = last_ && last_->first == now;
      }
      std::optional<nlohmann::json> config;
      if (!same) config = load(now, stop_);
      lock.lock();
      if (!same && !config) break;  // stopped while reading
      if (config) last_.emplace(now, std::move(*config));
      answered_ = std::max(answered_, ticket);
      done_.notify_all();
    }
  }

  // The files of `print` with the version last read from each (by name: a
  // file being read again keeps its last version meanwhile). mutex_ held.
  nlohmann::json listed(const Fingerprint& print) const {
    std::vector<nlohmann::json> plugins;
    for (const auto& folder : print.files)
      for (const auto& file : folder) {
        const auto known = known_.find(file.path);
        if (!file.regular || known == known_.end()) continue;
        const Outcome& outcome = known->second.second;
        if (outcome.kind == Outcome::kRead)
          plugins.push_back({{"Name", fs::path(file.path).filename().string()},
                             {"Major", outcome.version.first},
                             {"Minor", outcome.version.second}});
      }
    return describe(plugins, print.folders);
  }

  // Reads the files whose status changed since they were last read (each
  // file's outcome, version or skip, is kept with the status it was read
  // at). Nothing when `stop` ended the reading.
  std::optional<nlohmann::json> load(const Fingerprint& print, const std::atomic<bool>& stop) {
    std::lock_guard<std::mutex> loading(loading_);
    std::vector<std::string> changed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& folder : print.files)
        for (const auto& file : folder) {
          const auto known = known_.find(file.path);
          if (file.regular && (known == known_.end() || !(known->second.first == file)))
            changed.push_back(file.path);
        }
    }
    const std::vector<Outcome> outcomes = readVersions(changed, stop);
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::pair<FileStamp, Outcome>> known;
    for (const auto& folder : print.files)
      for (const auto& file : folder) {
        if (!file.regular) continue;
        const auto read = std::find(changed.begin(), changed.end(), file.path);
        const auto before = known_.find(file.path);
        if (read == changed.end())
          known.insert(*before);
        else if (const Outcome& outcome =
                     outcomes[static_cast<std::size_t>(read - changed.begin())];
                 outcome.kind != Outcome::kNotRead)
          known[file.path] = {file, outcome};
        else if (before != known_.end())
          known.insert(*before);  // stopped first: read again next time
      }
    known_ = std::move(known);
    if (stop) return std::nullopt;
    return listed(print);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::optional<std::pair<Fingerprint, nlohmann::json>> last_;
  std::uint64_t asked_ = 0;
  std::uint64_t answered_ = 0;
  std::atomic<bool> stop_{false};
  std::thread worker_;

  // Each plug-in file's outcome and the status it was read at, by path.
  std::map<std::string, std::pair<FileStamp, Outcome>> known_;
  std::mutex loading_;  // one load at a time
};

}  // namespace

nlohmann::json pluginConfig() { return VersionCache::instance().config(); }

void startPluginWatch() { VersionCache::instance().startWorker(); }

void stopPluginWatch() { VersionCache::instance().stopWorker(); }

}  // namespace qxen
