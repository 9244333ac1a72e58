#include "installed_plugins.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qxen {

namespace {

// The two plug-in exports and the entries that give the version.
using Function = void (*)(void);
using DeviceGetById = Function (*)(unsigned int);
using DiscoveryGetById = void* (*)(int);
using DeviceVersion = int (*)(int*, int*, char**);
using DeviceRelease = int (*)(char*);
using DiscoveryVersion = int (*)(int*, int*);
constexpr unsigned kDeviceVersionEntry = 12;
constexpr unsigned kDeviceReleaseEntry = 8;
constexpr int kDiscoveryVersionEntry = 9;

std::optional<std::string> executablePath() {
  char buffer[1024];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

template <typename T, typename F>
T entry(F function) {
  return reinterpret_cast<T>(function);
}

// Loads the file and asks its export for the version; nothing when it is not
// a plug-in of ours.
std::optional<std::pair<int, int>> versionOf(const std::string& file) {
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "QuorvexEngine stand-in: cannot load %s: %s\n", file.c_str(), ::dlerror());
    return std::nullopt;
  }
  std::optional<std::pair<int, int>> version;
  int major = 0, minor = 0;
  if (auto device = entry<DeviceGetById>(::dlsym(library, "QXEN_Get_By_Id"))) {
    auto read = entry<DeviceVersion>(device(kDeviceVersionEntry));
    auto release = entry<DeviceRelease>(device(kDeviceReleaseEntry));
    char* name = nullptr;
    if (read && read(&major, &minor, &name) == 0) version.emplace(major, minor);
    if (name && release) release(name);
  } else if (auto discovery = entry<DiscoveryGetById>(::dlsym(library, "QXEN_Disco_Get_By_Id"))) {
    auto read = entry<DiscoveryVersion>(discovery(kDiscoveryVersionEntry));
    if (read && read(&major, &minor) == 0) version.emplace(major, minor);
  }
  if (!version)
    std::fprintf(stderr, "QuorvexEngine stand-in: %s has no version entry\n", file.c_str());
  ::dlclose(library);
  return version;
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

namespace fs = std::filesystem;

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

nlohmann::json load(const Fingerprint& print) {
  nlohmann::json plugins = nlohmann::json::array();
  for (const auto& folder : print.files) {
    for (const auto& file : folder) {
      if (!file.regular) continue;
      if (const auto version = versionOf(file.path))
        plugins.push_back({{"Name", fs::path(file.path).filename().string()},
                           {"Major", version->first},
                           {"Minor", version->second}});
    }
  }
  return {{"Plugins", plugins}, {"PluginDirectory", print.folders}};
}

// The last versions read and what their folders looked like. A worker reads
// them (it runs the plug-ins' initialisers): whenever a request finds the
// folders changed, and once a second on its own so that a request seldom
// has to wait for it. Without a worker the caller reads them itself.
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
      done_.wait(lock, [&] { return answered_ >= ticket || stop_; });
      if (answered_ >= ticket && last_) return last_->second;
    }
    lock.unlock();
    nlohmann::json config = load(now);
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
      std::optional<nlohmann::json> config;
      {
        std::lock_guard<std::mutex> peek(mutex_);
        if (last_ && last_->first == now) config = last_->second;
      }
      if (!config) config = load(now);
      lock.lock();
      last_.emplace(now, std::move(*config));
      answered_ = std::max(answered_, ticket);
      done_.notify_all();
    }
  }

  static constexpr std::chrono::seconds kRecheck{1};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::optional<std::pair<Fingerprint, nlohmann::json>> last_;
  std::uint64_t asked_ = 0;
  std::uint64_t answered_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace

nlohmann::json pluginConfig() { return VersionCache::instance().config(); }

void startPluginWatch() { VersionCache::instance().startWorker(); }

void stopPluginWatch() { VersionCache::instance().stopWorker(); }

}  // namespace qxen
