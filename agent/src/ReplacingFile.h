// Files that appear whole or not at all: "config.json", plug-in files and
// device pictures. The bytes go to a temporary file of ours in the target's
// folder, which a rename then puts at the target's name. What a killed agent
// left behind goes with the next write into that folder or the next start.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace orv {

// One file written under a temporary name and renamed onto its own. The bytes
// go to a new temporary file in the same folder (O_CREAT|O_EXCL|O_NOFOLLOW:
// never an existing file, never through a link), which rename(2) then puts in
// place: a rename replaces a link at the name, it never follows one, so no
// link that comes and goes at the name is ever written through. The folder is
// taken as it is (one the user made a link is the user's choice) and held
// open, so the temporary file and the rename are in the same folder.
// Temporary files are named ".orvtmp-" and twelve of [0-9a-z]: hidden, known
// as ours, and of one length whatever the target's name.
class ReplacingFile {
 public:
  enum class Access {
    kAsNewFiles,  // as new files are made there (0666 less the umask)
    kOwnerOnly,   // 0600 whatever the umask
  };

  explicit ReplacingFile(std::string path, Access access = Access::kAsNewFiles);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  const std::string& path() const { return path_; }

  // Removes what interrupted writes left in the folder, then makes the
  // temporary file. False (logged) when none can be made there.
  bool open();
  bool write(const char* data, std::size_t size);
  // Puts the whole file in place of whatever has the name; false (logged,
  // the name as it was) when it cannot.
  bool commit();
  // Removes the temporary file; the name stays as it was.
  void cancel();

 private:
  friend void abandonUnfinishedFiles();

  const std::string path_;
  const Access access_;
  std::string name_;
  std::string temporary_;
  int folder_ = -1;
  int file_ = -1;
  // The temporary file's device and inode while this write holds it.
  std::optional<std::pair<dev_t, ino_t>> held_;
};

// Removes the temporary files of ours in the folder that no writer holds any
// more (their writer was killed); every other file stays. A folder that
// cannot be read is left alone.
void removeStaleTemporaryFiles(const std::string& folder);

// At the agent's end: removes the temporary files of the writes still
// running (downloads on their own threads). Those writes then fail, and no
// new temporary file is made in this process.
void abandonUnfinishedFiles();

}  // namespace orv
