#include "installed_plugins.h"

#include "log.h"
#include "plugin_reader.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace qxen {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Done = std::function<void(nlohmann::json)>;

// A request waits this long for a change to be read, then gets the versions
// read so far.
constexpr std::chrono::seconds kAnswerWait{1};
// The watch looks for changes this often on its own, so that a request
// seldom has to wait.
constexpr std::chrono::seconds kRecheck{1};
// Files read side by side at full pace. A reader that takes longer than
// kSlowRead (a plug-in that hangs) leaves its place to the next file, up to
// kMaxReaders at once, so slow files hold up only themselves; past that only
// files never read start, at the same pace.
constexpr std::size_t kParallelReads = 4;
constexpr std::chrono::milliseconds kSlowRead{250};
constexpr std::size_t kMaxReaders = 32;

std::optional<std::string> executablePath() {
  char buffer[1024];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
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

// What tells a plug-in file's versions apart: a file that is replaced or
// rewritten changes it.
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

// The folders and their plug-in files, each folder's sorted by path.
struct Fingerprint {
  std::vector<std::string> folders;
  std::vector<std::vector<FileStamp>> files;
  // Per folder: why it could not be listed now (not: it does not exist).
  std::vector<std::string> unlisted;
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
    const bool absent =
        error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
    print.unlisted.push_back(error && !absent ? error.message() : std::string());
    std::sort(stamps.begin(), stamps.end(),
              [](const FileStamp& a, const FileStamp& b) { return a.path < b.path; });
    print.files.push_back(std::move(stamps));
  }
  return print;
}

// A folder that cannot be listed now (no descriptor left, say) keeps what it
// held at the last look, rather than losing its plug-ins for a moment.
void keepUnlisted(Fingerprint& now, const Fingerprint& last) {
  for (std::size_t i = 0; i < now.folders.size(); ++i) {
    if (now.unlisted[i].empty()) continue;
    const auto before = std::find(last.folders.begin(), last.folders.end(), now.folders[i]);
    if (before != last.folders.end())
      now.files[i] = last.files[static_cast<std::size_t>(before - last.folders.begin())];
  }
}

// Decides what to read and what to answer: each file's outcome with the
// status it was read at, the last look at the folders, and the requests
// waiting for it. The readers themselves belong to the thread that reads
// (the watch, or a caller without one).
class VersionCache {
 public:
  static VersionCache& instance() {
    static VersionCache* cache = new VersionCache;  // the watch may outlive static destruction
    return *cache;
  }

  void whenRead(Done done) {
    Fingerprint now = fingerprint();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!watching_) {
      lock.unlock();
      done(readAllNow());
      return;
    }
    keepUnlisted(now, looked_);
    if (lookedOnce_ && now == looked_ && unsettled_.empty()) {
      nlohmann::json list = listed();
      lock.unlock();
      done(std::move(list));
      return;
    }
    waiters_.push_back({std::nullopt, Clock::now() + kAnswerWait, std::move(done)});
    lookNow_ = true;
    wake();
  }

  void startWatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watching_) return;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "plug-in watch");
    stop_ = false;
    lookNow_ = true;
    try {
      worker_ = std::thread([this] { watch(); });
    } catch (...) {
      ::close(wake_);
      wake_ = -1;
      throw;
    }
    // Only now: a request must never wait for a watch that is not there.
    // (The thread waits for mutex_ until then.)
    watching_ = true;
  }

  nlohmann::json readSoFar() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listed();
  }

  void stopWatch() {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      worker.swap(worker_);
      wake();
    }
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

 private:
  struct Known {
    FileStamp stamp;
    ReadOutcome outcome;
  };
  struct Waiter {
    std::optional<std::set<std::string>> pending;  // set by the first look after it came
    Clock::time_point deadline;
    Done done;
  };
  struct Reading {
    std::unique_ptr<PluginReader> reader;
    FileStamp stamp;
  };
  using Answers = std::vector<std::pair<Done, nlohmann::json>>;

  // mutex_ held.
  void wake() {
    const std::uint64_t one = 1;
    if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
      // Already woken (the counter is full): nothing to add.
    }
  }

  void watch() {
    ::pthread_setname_np(::pthread_self(), "qxen-plugins");
    std::lock_guard<std::mutex> pass(pass_);
    auto nextLook = Clock::now();
    for (;;) {
      const auto now = Clock::now();
      bool lookNow = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) break;
        lookNow = lookNow_ || now >= nextLook;
        lookNow_ = false;
      }
      if (lookNow) {
        look();
        reapOrphans();
        nextLook = now + kRecheck;
      }
      auto until = nextLook;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& w : waiters_) until = std::min(until, w.deadline);
      }
      read(until, true);
      // A file waited for may have gone since the last look: look again
      // before a request is answered for want of it.
      const auto then = Clock::now();
      if (overdue(then)) {
        look();
        nextLook = then + kRecheck;
      }
      answer(due(then));
    }
    reading_.clear();
    queue_.clear();
    Answers left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      watching_ = false;
      for (auto& w : waiters_) left.emplace_back(std::move(w.done), listed());
      waiters_.clear();
    }
    answer(std::move(left));
  }

  // Without the watch: every file that changed, read on the caller's thread.
  nlohmann::json readAllNow() {
    std::lock_guard<std::mutex> pass(pass_);
    look();
    while (!queue_.empty() || !reading_.empty()) read(Clock::time_point::max(), false);
    std::lock_guard<std::mutex> lock(mutex_);
    return listed();
  }

  // Starts what may start, takes the answers that are in, then waits until
  // a reader has more to say or is due, a reader turns slow, a request
  // comes (the watch's wake) or `until`. pass_ held.
  void read(Clock::time_point until, bool watching) {
    auto now = Clock::now();
    startReaders(now);
    collectReaders(now, watching);
    // Without the watch only readers are waited for.
    if (!watching && reading_.empty()) return;
    now = Clock::now();
    std::vector<pollfd> fds;
    if (watching) fds.push_back({wake_, POLLIN, 0});
    for (const auto& r : reading_) {
      fds.push_back({r.reader->descriptor(), POLLIN, 0});
      until = std::min(until, r.reader->deadline());
      if (now - r.reader->started() < kSlowRead)
        until = std::min(until, r.reader->started() + kSlowRead);
    }
    if (startable(now)) until = now;
    int timeout = -1;
    if (until != Clock::time_point::max())
      timeout = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    ::poll(fds.data(), fds.size(), timeout);
    if (watching && (fds[0].revents & POLLIN)) {
      std::uint64_t count = 0;
      if (::read(wake_, &count, sizeof count) < 0) {
        // Nothing to take: the state tells all.
      }
    }
    collectReaders(Clock::now(), watching);
  }

  // Looks at the folders: what changed is queued to be read. pass_ held.
  void look() {
    Fingerprint print = fingerprint();
    std::vector<FileStamp> changed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      keepUnlisted(print, looked_);
      for (std::size_t i = 0; i < print.folders.size(); ++i) {
        std::string& said = unlistedSaid_[print.folders[i]];
        if (!print.unlisted[i].empty() && print.unlisted[i] != said)
          logLine("cannot list %s now: %s; keeping what it held", print.folders[i].c_str(),
                  print.unlisted[i].c_str());
        said = print.unlisted[i];
      }
      unsettled_.clear();
      std::map<std::string, Known> known;
      for (const auto& folder : print.files)
        for (const auto& file : folder) {
          if (!file.regular) continue;
          const auto before = known_.find(file.path);
          if (before != known_.end()) known.insert(*before);
          if (before == known_.end() || !(before->second.stamp == file)) {
            unsettled_.insert(file.path);
            changed.push_back(file);
          }
        }
      known_ = std::move(known);
      for (auto it = retrying_.begin(); it != retrying_.end();)
        it = unsettled_.count(it->first) ? std::next(it) : retrying_.erase(it);
      looked_ = std::move(print);
      lookedOnce_ = true;
      // A request waits only for files still there and not yet read.
      for (auto& w : waiters_) {
        if (!w.pending) {
          w.pending = unsettled_;
          continue;
        }
        for (auto it = w.pending->begin(); it != w.pending->end();)
          it = unsettled_.count(*it) ? std::next(it) : w.pending->erase(it);
      }
    }
    queue_.clear();
    for (auto& file : changed)
      if (std::none_of(reading_.begin(), reading_.end(),
                       [&](const Reading& r) { return r.stamp.path == file.path; }))
        queue_.push_back(std::move(file));
  }

  // The queued file a reader may start for now, if any: the first, or, with
  // kMaxReaders running (plug-ins that hang), the first never read, which
  // gets its first look however many hang.
  std::optional<std::size_t> startable(Clock::time_point now) {
    const auto atPace = std::count_if(reading_.begin(), reading_.end(), [&](const Reading& r) {
      return now - r.reader->started() < kSlowRead;
    });
    if (queue_.empty() || static_cast<std::size_t>(atPace) >= kParallelReads) return std::nullopt;
    if (reading_.size() < kMaxReaders) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < queue_.size(); ++i)
      if (!known_.count(queue_[i].path)) return i;
    return std::nullopt;
  }

  void startReaders(Clock::time_point now) {
    while (const auto next = startable(now)) {
      const auto at = queue_.begin() + static_cast<std::ptrdiff_t>(*next);
      FileStamp stamp = std::move(*at);
      queue_.erase(at);
      auto reader = std::make_unique<PluginReader>(stamp.path);
      reading_.push_back({std::move(reader), std::move(stamp)});
    }
  }

  // Takes the readers' answers: each version is listed as soon as it is in.
  void collectReaders(Clock::time_point now, bool watching) {
    for (auto it = reading_.begin(); it != reading_.end();) {
      if (!it->reader->collect(now)) {
        ++it;
        continue;
      }
      settle(it->stamp, *it->reader->outcome(), watching);
      it = reading_.erase(it);
    }
  }

  void settle(const FileStamp& stamp, const ReadOutcome& outcome, bool watching) {
    const std::string& path = stamp.path;
    std::lock_guard<std::mutex> lock(mutex_);
    if (outcome.kind == ReadOutcome::kOwnFault) {
      // Tried again at the next look; nobody waits for it meanwhile.
      std::string& said = retrying_[path];
      if (said != outcome.why)
        logLine(watching ? "cannot read %s now: %s; trying again" : "cannot read %s now: %s",
                path.c_str(), outcome.why.c_str());
      said = outcome.why;
      for (auto& w : waiters_)
        if (w.pending) w.pending->erase(path);
      return;
    }
    if (outcome.kind == ReadOutcome::kFileFault)
      logLine("skipped %s: %s; read again when it changes", path.c_str(), outcome.why.c_str());
    retrying_.erase(path);
    known_[path] = {stamp, outcome};
    const FileStamp* now = lookedStamp(path);
    if (now && *now == stamp) {
      unsettled_.erase(path);
      for (auto& w : waiters_)
        if (w.pending) w.pending->erase(path);
    } else if (now && watching) {
      queue_.push_back(*now);  // it changed while it was read
    }
  }

  // The file's status at the last look. mutex_ held.
  const FileStamp* lookedStamp(const std::string& path) const {
    for (const auto& folder : looked_.files)
      for (const auto& file : folder)
        if (file.path == path) return &file;
    return nullptr;
  }

  // A request's wait is over while files it waits for are not read.
  bool overdue(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter& w) {
      return now >= w.deadline && !(w.pending && w.pending->empty());
    });
  }

  // Requests whose change is read, or whose wait is over.
  Answers due(Clock::time_point now) {
    Answers answers;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      const bool read = it->pending && it->pending->empty();
      if (!read && now < it->deadline) {
        ++it;
        continue;
      }
      if (!read)
        logLine("plug-in versions not read within %lld s; answering with the versions last read",
                static_cast<long long>(kAnswerWait.count()));
      answers.emplace_back(std::move(it->done), listed());
      it = waiters_.erase(it);
    }
    return answers;
  }

  static void answer(Answers answers) {
    for (auto& [done, list] : answers) done(std::move(list));
  }

  // The files of the last look with the version last read from each (by
  // name: a file being read again keeps its last version meanwhile).
  // mutex_ held.
  nlohmann::json listed() const {
    std::vector<nlohmann::json> plugins;
    for (const auto& folder : looked_.files)
      for (const auto& file : folder) {
        const auto known = known_.find(file.path);
        if (!file.regular || known == known_.end()) continue;
        const ReadOutcome& outcome = known->second.outcome;
        if (outcome.kind == ReadOutcome::kVersion)
          plugins.push_back({{"Name", fs::path(file.path).filename().string()},
                             {"Major", outcome.version.first},
                             {"Minor", outcome.version.second}});
      }
    return {{"Plugins", plugins},
            {"PluginDirectory", lookedOnce_ ? looked_.folders : pluginDirectories()}};
  }

  std::mutex mutex_;
  bool watching_ = false;
  bool stop_ = false;
  bool lookNow_ = false;
  std::thread worker_;
  int wake_ = -1;  // eventfd: a request came, or stop
  Fingerprint looked_;
  bool lookedOnce_ = false;
  std::set<std::string> unsettled_;  // files of the last look not read as they are
  std::map<std::string, Known> known_;
  std::map<std::string, std::string> retrying_;      // own faults, each said once
  std::map<std::string, std::string> unlistedSaid_;  // folders that could not be listed
  std::list<Waiter> waiters_;

  // The thread that reads (one at a time) and its readers.
  std::mutex pass_;
  std::deque<FileStamp> queue_;
  std::list<Reading> reading_;
};

}  // namespace

void whenPluginsRead(std::function<void(nlohmann::json)> done) {
  VersionCache::instance().whenRead(std::move(done));
}

nlohmann::json pluginConfig() {
  std::promise<nlohmann::json> list;
  auto future = list.get_future();
  whenPluginsRead([&list](nlohmann::json plugins) { list.set_value(std::move(plugins)); });
  return future.get();
}

nlohmann::json pluginsReadSoFar() { return VersionCache::instance().readSoFar(); }

void startPluginWatch() { VersionCache::instance().startWatch(); }

void stopPluginWatch() { VersionCache::instance().stopWatch(); }

}  // namespace qxen
