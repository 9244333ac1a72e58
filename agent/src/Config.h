// The agent's only settings store: the per-user folders, "config.json" read
// once into a document kept in memory, path-based reads and writes on it, and
// the folders in which installed plug-ins are looked for.
#pragma once

#include "orv/json/json.h"

#include <array>
#include <string>
#include <vector>

namespace orv {

// Member names from the document's root.
using JsonPath = std::vector<std::string>;

class Config {
 public:
  enum Folder : unsigned {
    kBase = 0,
    kPlugins = 1,
    kStorage = 2,
    kPictures = 3,
    kLogs = 4,
    kWebApp = 5,
    kVusk = 6,
    kConnections = 7,
    kDebug = 8,
    kFolderCount = 9
  };

  static Config& instance();

  // Creates the per-user folders, reads the file (the given one, or
  // "config.json" in the base folder), adds the default plug-in list when it
  // is missing and derives the bundle paths. Writes nothing. Only a regular
  // file within platform/settings_file.h's bound is read, opened without
  // waiting; any other (a FIFO, a larger file) is refused with a line in the
  // log, and the defaults are used.
  void load(const char* filePath);
  void createDirectories();

  // folder + "/" + name, then the extension when given.
  std::string path(unsigned folder, const char* name, const char* extension = nullptr) const;
  const std::string& folder(unsigned index) const { return folders_.at(index); }
  const std::string& configFile() const { return configFile_; }

  json::Value* find(const JsonPath& path);
  int getInt(const JsonPath& path, int defaultValue);
  std::string getString(const JsonPath& path, const std::string& defaultValue);
  void setInt(const JsonPath& path, int value);
  void setString(const JsonPath& path, const std::string& value);
  void set(const JsonPath& path, const json::Value& value);
  json::Value& getOrCreate(const JsonPath& path);
  json::Allocator& allocator();
  json::Document& document() { return *document_; }

  std::vector<std::string>& pluginDirectories() { return pluginDirectories_; }
  void addDefaultPlugins();
  void addPlugin(json::Value& array, const std::string& identifier, const std::string& description,
                 bool enabled);
  json::Value* findPlugin(const char* fileName);

  // The update server's host ("name" or "name:port") and the file holding the
  // maker's public key for plug-in signatures (empty: none configured).
  std::string updateServerHost();
  std::string pluginKeyFile();

  // Replaces the file with the whole document, atomically, readable by its
  // owner only. A file that load() could not read is first kept beside it
  // (".broken"); one it refused is never replaced. False (and logged) when
  // it could not be written; the document keeps the change.
  bool save();

  // Removes the temporary files that killed writes left in the agent's
  // folders: the settings file's, the plug-in folders and the pictures'.
  void removeStaleTemporaryFiles() const;

  // Back to the state before load(); for tests, which load several times.
  void reset();

 private:
  Config();
  bool keepUnreadableFile();

  std::string configFile_;
  json::DocumentPtr document_;
  std::vector<std::string> pluginDirectories_;
  std::array<std::string, kFolderCount> folders_;
  char separator_ = '/';
  // The file on disk could not be read: keep it before the first save.
  bool unreadableFile_ = false;
  // Why the file on disk was not read (not a regular file, too large); it
  // is left as it is, so nothing is saved over it.
  std::string refusedFile_;
};

// True when the path names an existing regular file.
bool fileExists(const char* path);

}  // namespace orv
