#include "Config.h"

#include "AgentSettings.h"
#include "ReplacingFile.h"

#include "platform/bundle.h"
#include "platform/settings_file.h"
#include "rvlog/rvlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace orv {

namespace {

constexpr const char* kApplicationSupport = "/Library/Application Support";
constexpr const char* kMakerFolder = "Brindle Technologies";
constexpr const char* kAgentFolder = "orvane";
constexpr const char* kConfigFileName = "config.json";
constexpr mode_t kFolderMode = 0775;
// Suffix of the copy kept of a settings file that could not be read.
constexpr const char* kBrokenSuffix = ".broken";

struct DefaultPlugin {
  const char* identifier;
  const char* description;
  bool enabled;
};

constexpr DefaultPlugin kDefaultPlugins[] = {
    {"beaconscan", "Default Device discovery via Bonjour", true},
    {"heraldscan", "SAP Streams discovery (Dante & AES67)", false},
    {"proxy_quillmesh", "Brindle platform based devices proxy", true},
    {"proxy_brindle", "Brindle generic proxy", true},
    {"proxy_o_cinderlock", "Brindle legacy proxy", true},
    {"proxy_marrowfin", "Marrowfin based devices proxy", true},
    {"keyStrand", "Keystrand devices proxy", false},
    {"proxy_lumenrift", "Lumenrift based devices proxy", false},
    {"pellimor_jx4", "Hollbech Pellimor proxy", false},
    {"proxy_ledgermock", "Debugging purpose proxy", false},
};

// mkdir that also makes missing parents: "~/Library/Application Support"
// does not exist on every system. Errors are ignored; the folder either
// exists afterwards or the files in it cannot be written, which save() says.
void makeFolder(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), kFolderMode);
  }
  ::mkdir(path.c_str(), kFolderMode);
}

// What readSettingsFile found at the settings file's name.
enum class Found { kNothing, kText, kUnreadable, kRefused };

// The whole file: opened without waiting, so a FIFO at the name holds
// nothing up, and read only when it is a regular file within the bound the
// engine holds to as well. `why` says what kept a file that is there from
// being read.
Found readSettingsFile(const std::string& path, std::string& text, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::strerror(errno);
    return errno == ENOENT || errno == ENOTDIR ? Found::kNothing : Found::kUnreadable;
  }
  Found found = Found::kText;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    found = Found::kUnreadable;
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    found = Found::kRefused;
  } else {
    char buffer[65536];
    while (found == Found::kText) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::strerror(errno);
        found = Found::kUnreadable;
      }
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > settings_file::kMaxBytes) {
        why = "larger than " + std::to_string(settings_file::kMaxBytes) + " bytes";
        found = Found::kRefused;
      }
    }
  }
  ::close(fd);
  if (found != Found::kText) text.clear();
  return found;
}

// A credential the client would not send (HttpClient.cpp's serverCredential).
bool credentialTooLong(const json::Value& settings) {
  const json::Value* server = json::FindMember(settings, "server");
  if (!server || !server->IsObject()) return false;
  const json::Value* credential = json::FindMember(*server, "credential");
  return credential && credential->IsString() &&
         credential->GetStringLength() > settings_file::kMaxCredentialBytes;
}

}  // namespace

Config::Config() = default;

Config& Config::instance() {
  static Config config;
  return config;
}

void Config::reset() {
  configFile_.clear();
  unreadableFile_ = false;
  refusedFile_.clear();
  document_.reset();
  pluginDirectories_.clear();
  for (auto& f : folders_) f.clear();
}

void Config::createDirectories() {
  separator_ = '/';
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    // Without a home there is no per-user folder: run on the in-memory
    // document, never on a folder at the root of the file system.
    RV_LOG(RV_LOG_ERROR, "HOME is not set: settings are kept in memory only\n");
    return;
  }
  const std::string maker = std::string(home) + kApplicationSupport + separator_ + kMakerFolder;
  makeFolder(maker);

  folders_[kBase] = maker + separator_ + kAgentFolder;
  const std::pair<Folder, const char*> subfolders[] = {
      {kPlugins, "plugins"}, {kStorage, "storage"},         {kPictures, "pictures"},
      {kLogs, "logs"},       {kConnections, "connections"}, {kDebug, "debug"}};
  for (const auto& [index, name] : subfolders)
    folders_[index] = folders_[kBase] + separator_ + name;

  for (const auto& folder : folders_) {
    if (!folder.empty()) makeFolder(folder);
  }
}

void Config::load(const char* filePath) {
  createDirectories();
  if (filePath) {
    configFile_ = filePath;
  } else if (!folders_[kBase].empty()) {
    configFile_ = path(kBase, kConfigFileName);
  } else {
    configFile_.clear();
  }

  unreadableFile_ = false;
  refusedFile_.clear();
  document_ = nullptr;
  std::string text;
  std::string why;
  const Found found =
      configFile_.empty() ? Found::kNothing : readSettingsFile(configFile_, text, why);
  if (found == Found::kText) {
    // Parsed as a stream: no byte order mark is skipped, as the engine,
    // which reads the same file, skips none either.
    std::istringstream in(std::move(text));
    document_ = std::make_shared<json::Document>();
    document_->ParseStream(in);
  }
  if (found == Found::kRefused) {
    // Left as it is, also by save(): the user's file, not one to replace.
    refusedFile_ = why;
    RV_LOG(RV_LOG_ERROR, "Settings in %s are not read (%s); using the defaults\n",
           configFile_.c_str(), why.c_str());
    document_ = json::makeDocument(3);
  } else if (!document_ || document_->HasParseError() || !document_->IsObject()) {
    // A file that is there but could not be read (perhaps edited by hand)
    // is kept aside by the first save rather than silently replaced.
    struct stat st {};
    unreadableFile_ = !configFile_.empty() && ::lstat(configFile_.c_str(), &st) == 0;
    if (unreadableFile_) {
      RV_LOG(RV_LOG_ERROR, "Settings in %s could not be read; using the defaults\n",
             configFile_.c_str());
    }
    document_ = json::makeDocument(3);
  } else if (credentialTooLong(*document_)) {
    RV_LOG(RV_LOG_ERROR,
           "Settings in %s: \"server\"/\"credential\" is longer than %zu bytes; using the "
           "default credential\n",
           configFile_.c_str(), settings_file::kMaxCredentialBytes);
  }
  addDefaultPlugins();

  if (!folders_[kPlugins].empty()) pluginDirectories_.push_back(folders_[kPlugins]);

  const auto executable = platform::executablePath();
  if (!executable) return;
  const std::size_t macos = executable->find("MacOS");
  const std::string contents =
      macos == std::string::npos ? *executable : executable->substr(0, macos);
  pluginDirectories_.push_back(contents + "/PlugIns/plugins");
  folders_[kWebApp] = contents + "/webapp";
  folders_[kVusk] = contents + "/Resources/vusk";
  std::printf("%s", folders_[kVusk].c_str());
  std::fflush(stdout);
}

std::string Config::path(unsigned folder, const char* name, const char* extension) const {
  std::string result = folders_.at(folder) + separator_ + (name ? name : "");
  if (extension) result += extension;
  return result;
}

json::Value* Config::find(const JsonPath& path) {
  if (!document_) return nullptr;
  json::Value* value = document_.get();
  for (const auto& name : path) {
    value = json::FindMember(*value, name.c_str());
    if (!value) return nullptr;
  }
  return value;
}

int Config::getInt(const JsonPath& path, int defaultValue) {
  const json::Value* value = find(path);
  if (!value) return defaultValue;
  if (value->IsInt()) return value->GetInt();
  if (value->IsNull()) return 0;
  return defaultValue;
}

std::string Config::getString(const JsonPath& path, const std::string& defaultValue) {
  const json::Value* value = find(path);
  if (!value || !value->IsString()) return defaultValue;
  return std::string(value->GetString(), value->GetStringLength());
}

json::Value& Config::getOrCreate(const JsonPath& path) {
  if (!document_) document_ = json::makeDocument(3);
  json::Value* value = document_.get();
  auto& alloc = allocator();
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string& name = path[i];
    if (!value->IsObject()) {
      // A setting of the wrong kind on the way (say "server" holding a
      // string) would make the path unreachable for good: replace it.
      RV_LOG(RV_LOG_ERROR, "Settings: replacing \"%s\", which is not an object, to store \"%s\"\n",
             i > 0 ? path[i - 1].c_str() : "(root)", name.c_str());
      value->SetObject();
    }
    json::Value* member = json::FindMember(*value, name.c_str());
    if (!member) {
      value->AddMember(json::MakeString(name, alloc), json::Value(rapidjson::kObjectType), alloc);
      member = &(value->MemberEnd() - 1)->value;
    }
    value = member;
  }
  return *value;
}

json::Allocator& Config::allocator() {
  if (!document_) document_ = json::makeDocument(3);
  return document_->GetAllocator();
}

void Config::setInt(const JsonPath& path, int value) { getOrCreate(path).SetInt(value); }

void Config::setString(const JsonPath& path, const std::string& value) {
  json::SetString(getOrCreate(path), value, allocator());
}

void Config::set(const JsonPath& path, const json::Value& value) {
  json::CopyFrom(getOrCreate(path), value, allocator());
}

void Config::addPlugin(json::Value& array, const std::string& identifier,
                       const std::string& description, bool enabled) {
  auto& alloc = allocator();
  json::Value element(rapidjson::kObjectType);
  element.AddMember("name", json::MakeString("lib" + identifier + ".dylib", alloc), alloc);
  element.AddMember("descr", json::MakeString(description, alloc), alloc);
  element.AddMember("enabled", json::Value(enabled), alloc);
  array.PushBack(element, alloc);
}

void Config::addDefaultPlugins() {
  if (!document_) document_ = json::makeDocument(3);
  if (json::HasMember(*document_, "plugins")) return;
  json::Value plugins(rapidjson::kArrayType);
  for (const auto& p : kDefaultPlugins) addPlugin(plugins, p.identifier, p.description, p.enabled);
  document_->AddMember("plugins", plugins, allocator());
}

json::Value* Config::findPlugin(const char* fileName) {
  if (!fileName) return nullptr;
  const std::size_t length = std::strlen(fileName);
  json::Value* plugins = find({"plugins"});
  if (!plugins || !plugins->IsArray()) return nullptr;
  for (auto& element : plugins->GetArray()) {
    if (!element.IsObject()) continue;
    const json::Value* name = json::FindMember(element, "name");
    // Compared with its length: a name holding a NUL is not the shorter name.
    if (name && name->IsString() && name->GetStringLength() == length &&
        std::memcmp(name->GetString(), fileName, length) == 0)
      return &element;
  }
  return nullptr;
}

std::string Config::updateServerHost() {
  return getString({"update_server", "host"}, settings::kDefaultUpdateServerHost);
}

std::string Config::pluginKeyFile() { return getString({"update_server", "public_key"}, ""); }

bool Config::save() {
  if (!document_) return false;
  if (configFile_.empty()) {
    RV_LOG(RV_LOG_ERROR, "Settings not saved: there is no settings folder\n");
    return false;
  }
  if (!refusedFile_.empty()) {
    RV_LOG(RV_LOG_ERROR, "Settings not saved to %s: the file there is left as it is (%s)\n",
           configFile_.c_str(), refusedFile_.c_str());
    return false;
  }
  std::string text;
  if (!json::writeString(*document_, text)) {
    RV_LOG(RV_LOG_ERROR, "Settings not saved to %s: they hold a value JSON cannot carry\n",
           configFile_.c_str());
    return false;
  }

  // Written beside the file and renamed over it, so a crash or a full disk
  // leaves either the old settings or the new ones, never half of them.
  // The file holds the engine credential: the owner's alone.
  ReplacingFile file(configFile_, ReplacingFile::Access::kOwnerOnly);
  if (!file.open()) {
    RV_LOG(RV_LOG_ERROR, "Settings not saved to %s\n", configFile_.c_str());
    return false;
  }
  if (!file.write(text.data(), text.size())) {
    const int error = errno;
    file.cancel();
    RV_LOG(RV_LOG_ERROR, "Settings not saved to %s: %s\n", configFile_.c_str(),
           std::strerror(error));
    return false;
  }
  if (unreadableFile_) {
    if (!keepUnreadableFile()) return false;
    unreadableFile_ = false;  // kept once, whatever the rename below does
  }
  if (!file.commit()) {
    RV_LOG(RV_LOG_ERROR, "Settings not saved to %s\n", configFile_.c_str());
    return false;
  }
  return true;
}

void Config::removeStaleTemporaryFiles() const {
  const std::size_t slash = configFile_.rfind('/');
  if (slash != std::string::npos)
    orv::removeStaleTemporaryFiles(configFile_.substr(0, std::max<std::size_t>(slash, 1)));
  for (const auto& folder : pluginDirectories_) orv::removeStaleTemporaryFiles(folder);
  if (!folders_[kPictures].empty()) orv::removeStaleTemporaryFiles(folders_[kPictures]);
}

bool Config::keepUnreadableFile() {
  // A second link under a free name: the file stays whole whatever happens
  // to the save, and an earlier kept copy is never overwritten.
  for (int n = 0; n < 100; ++n) {
    std::string kept = configFile_ + kBrokenSuffix;
    if (n > 0) kept += "." + std::to_string(n);
    if (::link(configFile_.c_str(), kept.c_str()) == 0) {
      RV_LOG(RV_LOG_WARNING, "Unreadable settings kept as %s\n", kept.c_str());
      return true;
    }
    if (errno == ENOENT) return true;  // gone meanwhile: nothing to keep
    if (errno != EEXIST) break;
  }
  RV_LOG(RV_LOG_ERROR,
         "Settings not saved to %s: the unreadable file there could not be kept: %s\n",
         configFile_.c_str(), std::strerror(errno));
  return false;
}

bool fileExists(const char* path) {
  struct stat st {};
  return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace orv
