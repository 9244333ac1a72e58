// Temporary folders, a throw-away HOME and whole-file reads and writes for
// tests. Every folder made here goes again with the object that made it, so a
// test that fails an assertion leaves nothing behind either.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orv::testing {

// Makes a new, empty folder named prefix + six random characters in the
// temporary directory ($TMPDIR, else /tmp). Throws when it cannot.
std::filesystem::path makeTempDir(const std::string& prefix);

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orv_test_");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A fresh folder that is HOME while the object lives; the HOME before comes
// back and the folder goes when it does.
class TempHome {
 public:
  explicit TempHome(const std::string& prefix = "orv_home_");
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::string str() const { return dir_.str(); }

 private:
  TempDir dir_;
  std::optional<std::string> oldHome_;
};

// The whole file; "" when it cannot be read.
std::string readFile(const std::filesystem::path& file);
// Replaces the file with text, making its folders first. Throws when it
// cannot.
void writeFile(const std::filesystem::path& file, const std::string& text);

}  // namespace orv::testing
