#include "ReplacingFile.h"

#include "rvlog/rvlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace orv {

// A live temporary file is told from a stale one by a lock: its writer holds
// flock(LOCK_EX) on it from creation to rename or removal, and a sweep
// removes only a file whose lock it gets. flock rather than a pid in the
// name: the kernel drops the lock however the writer ends (SIGKILL too), so
// a free lock means a dead writer, with no question of reused pids or of
// processes in other pid namespaces; and rather than fcntl locks, which do
// not exclude threads of one process and go with any close of the file. The
// file is opened O_CLOEXEC, so no program the agent starts keeps the lock.
// On NFS flock is a lock of the whole process and never excludes the
// process from itself, so the sweep also skips the files this process
// holds, known by their identity.

namespace {

constexpr char kTemporaryPrefix[] = ".orvtmp-";
constexpr std::size_t kRandomLength = 12;
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Writes still running in this process, for abandonUnfinishedFiles. The
// mutex also orders each file's rename or removal against the abandon, and
// a sweep's removal against the writes of this process.
std::mutex g_mutex;
std::set<ReplacingFile*> g_open;
bool g_ended = false;
// The temporary files of this process's writes (device, inode), from their
// creation until the write ends: never a sweep's.
std::set<std::pair<dev_t, ino_t>> g_held;

std::string newTemporaryName() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string name = kTemporaryPrefix;
  for (std::size_t i = 0; i < kRandomLength; ++i)
    name += kDigits[generator() % (sizeof kDigits - 1)];
  return name;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the name in the folder is still the open file.
bool stillNamed(int folder, const std::string& name, int file) {
  struct stat named {
  }, opened{};
  return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(file, &opened) == 0 && sameFile(named, opened);
}

// Takes the writer's lock on a new temporary file. False when a sweep got
// there first (it holds the lock, or it has removed the name): the caller
// makes another. On a file system without locks the file is written
// unlocked; a sweep there cannot lock it either, so never removes it.
bool holdAsLive(int folder, const std::string& name, int file) {
  if (::flock(file, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  return stillNamed(folder, name, file);
}

bool isTemporaryFileName(const std::string& name) {
  const std::size_t prefix = sizeof kTemporaryPrefix - 1;
  if (name.size() != prefix + kRandomLength || name.compare(0, prefix, kTemporaryPrefix) != 0)
    return false;
  for (std::size_t i = prefix; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

void sweep(int folder, const std::string& folderName) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!entries) {
    if (listing >= 0) ::close(listing);
    return;
  }
  const uid_t user = ::geteuid();
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (!isTemporaryFileName(name)) continue;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != user)
      continue;
    const int file =
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) continue;
    struct stat opened {};
    // The lock held while the name goes: a writer that made the file
    // meanwhile finds it gone once it gets the lock, and makes another.
    if (::fstat(file, &opened) == 0 && sameFile(st, opened) &&
        ::flock(file, LOCK_EX | LOCK_NB) == 0) {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_held.count({st.st_dev, st.st_ino}) == 0 && stillNamed(folder, name, file) &&
          ::unlinkat(folder, name.c_str(), 0) == 0) {
        RV_LOG(RV_LOG_INFO, "Removed %s/%s, left by a write that did not end\n", folderName.c_str(),
               name.c_str());
      }
    }
    ::close(file);
  }
  ::closedir(entries);
}

}  // namespace

ReplacingFile::ReplacingFile(std::string path, Access access)
    : path_(std::move(path)), access_(access) {}

ReplacingFile::~ReplacingFile() { cancel(); }

bool ReplacingFile::open() {
  cancel();
  const std::size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path_.substr(0, slash);
  name_ = path_.substr(slash == std::string::npos ? 0 : slash + 1);
  folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_ >= 0) sweep(folder_, folder);
  const mode_t mode = access_ == Access::kOwnerOnly ? 0600 : 0666;
  for (int attempt = 0; folder_ >= 0 && attempt < 16; ++attempt) {
    const std::string temporary = newTemporaryName();
    const int file = ::openat(folder_, temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    // Known as this process's before its lock is taken: a sweep here that
    // removed it first leaves holdAsLive without the name.
    struct stat made {};
    if (::fstat(file, &made) != 0) {
      const int error = errno;
      ::unlinkat(folder_, temporary.c_str(), 0);
      ::close(file);
      errno = error;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_held.insert({made.st_dev, made.st_ino});
    }
    if (!holdAsLive(folder_, temporary, file)) {
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_held.erase({made.st_dev, made.st_ino});
      }
      ::close(file);
      errno = EBUSY;
      continue;
    }
    if (access_ == Access::kOwnerOnly) ::fchmod(file, mode);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_ended) {
      ::unlinkat(folder_, temporary.c_str(), 0);
      g_held.erase({made.st_dev, made.st_ino});
      ::close(file);
      errno = ECANCELED;
      break;
    }
    g_open.insert(this);
    temporary_ = temporary;
    file_ = file;
    held_ = {made.st_dev, made.st_ino};
    return true;
  }
  RV_LOG(RV_LOG_ERROR, "%s: no new file can be made in its folder (%s): not written\n",
         path_.c_str(), std::strerror(errno));
  cancel();
  return false;
}

bool ReplacingFile::write(const char* data, std::size_t size) {
  while (size > 0 && file_ >= 0) {
    const ssize_t done = ::write(file_, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return size == 0;
}

bool ReplacingFile::commit() {
  if (file_ < 0) return false;
  bool ok = ::fsync(file_) == 0;
  int error = errno;
  {
    // Renamed while the lock is held: no sweep takes the whole file away
    // just before it gets its name.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (temporary_.empty()) {
      ok = false;  // abandoned at the agent's end
      error = ECANCELED;
    } else if (ok) {
      ok = ::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) == 0;
      error = errno;
      if (ok) temporary_.clear();
    }
  }
  if (!ok) {
    RV_LOG(RV_LOG_ERROR, "%s cannot be put in place (%s): not written\n", path_.c_str(),
           std::strerror(error));
  }
  cancel();
  return ok;
}

void ReplacingFile::cancel() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!temporary_.empty()) ::unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
    g_open.erase(this);
    if (held_) g_held.erase(*held_);
    held_.reset();
  }
  // Closed after its name went: the name never stands unlocked.
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
}

void removeStaleTemporaryFiles(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  sweep(fd, folder);
  ::close(fd);
}

void abandonUnfinishedFiles() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ended = true;
  for (ReplacingFile* file : g_open) {
    ::unlinkat(file->folder_, file->temporary_.c_str(), 0);
    file->temporary_.clear();
  }
  g_open.clear();
}

}  // namespace orv
