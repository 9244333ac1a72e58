#include "settings_credential.h"

#include "log.h"

#include "platform/settings_file.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace qxen {

namespace {

constexpr char kSettingsFile[] =
    "/Library/Application Support/Brindle Technologies/orvane/config.json";
using orv::settings_file::kMaxBytes;
using orv::settings_file::kMaxCredentialBytes;
// The agent's JSON reader refuses deeper texts.
constexpr unsigned kMaxNesting = 512;

void cannotRead(const std::string& path, const std::string& why) {
  qxen::logLine(
      "settings in %s could not be read (%s); the JSON requests "
      "need the built-in credential",
      path.c_str(), why.c_str());
}

// The whole file, or nothing: opened without waiting, so a FIFO in its place
// holds nothing up, and read only when it is a regular file within the
// bound. A missing file is no fault (the agent then runs on its defaults).
std::optional<std::string> readSettings(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) cannotRead(path, std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  std::string text;
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else {
    char buffer[65536];
    while (problem.empty()) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = std::strerror(errno);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > kMaxBytes) problem = "larger than " + std::to_string(kMaxBytes) + " bytes";
    }
  }
  ::close(fd);
  if (!problem.empty()) {
    cannotRead(path, problem);
    return std::nullopt;
  }
  return text;
}

bool continuation(unsigned byte) { return (byte & 0xC0) == 0x80; }

// The agent's reader takes the bytes of a string as they stand; ours wants
// UTF-8. Bytes that are not UTF-8 become '?', so whatever the agent reads as
// JSON we read as JSON too (outside strings such a byte is an error to
// both); only a credential holding such bytes would read differently.
void replaceIllFormedUtf8(std::string& text) {
  const auto at = [&text](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned c = at(i);
    const unsigned next = at(i + 1);
    std::size_t length = 0;
    if (c < 0x80) {
      length = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = continuation(next) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const bool second = c == 0xE0   ? next >= 0xA0 && next <= 0xBF
                          : c == 0xED ? next >= 0x80 && next <= 0x9F
                                      : continuation(next);
      length = second && continuation(at(i + 2)) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const bool second = c == 0xF0   ? next >= 0x90 && next <= 0xBF
                          : c == 0xF4 ? next >= 0x80 && next <= 0x8F
                                      : continuation(next);
      length = second && continuation(at(i + 2)) && continuation(at(i + 3)) ? 4 : 0;
    }
    if (length == 0) {
      text[i] = '?';
      length = 1;
    }
    i += length;
  }
}

// Finds "server"/"credential" as the agent does: the first member of each
// name counts; the credential must be a string. Stops at what the agent's
// reader refuses: a syntax error, a number beyond the range of a double,
// nesting deeper than it takes.
class CredentialFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool rootIsObject() const { return rootIsObject_; }
  const std::optional<std::string>& credential() const { return credential_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override {
    if (next_ == Next::credential) credential_ = text;
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) rootIsObject_ = true;
    if (next_ == Next::server) serverDepth_ = depth_ + 1;
    return enter();
  }
  bool key(string_t& name) override {
    if (depth_ == 1 && !serverSeen_ && name == "server") {
      serverSeen_ = true;
      next_ = Next::server;
    } else if (serverDepth_ != 0 && depth_ == serverDepth_ && !credentialSeen_ &&
               name == "credential") {
      credentialSeen_ = true;
      next_ = Next::credential;
    }
    return true;
  }
  bool end_object() override {
    if (depth_ == serverDepth_) serverDepth_ = 0;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Next { other, server, credential };

  bool value() {
    next_ = Next::other;
    return true;
  }
  bool enter() {
    next_ = Next::other;
    return ++depth_ <= kMaxNesting;
  }

  unsigned depth_ = 0;
  bool rootIsObject_ = false;
  bool serverSeen_ = false;
  bool credentialSeen_ = false;
  unsigned serverDepth_ = 0;  // while inside the "server" object
  Next next_ = Next::other;
  std::optional<std::string> credential_;
};

}  // namespace

std::string agentSettingsFile() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return std::string(home) + kSettingsFile;
}

std::string settingsCredential(const std::string& path, const std::string& builtIn) {
  if (path.empty()) return builtIn;
  std::optional<std::string> text = readSettings(path);
  if (!text) return builtIn;
  // The agent's reader ends the text at a NUL byte and takes no byte order
  // mark.
  if (const std::size_t nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
  CredentialFinder finder;
  bool read = text->rfind("\xEF\xBB\xBF", 0) != 0;
  if (read) {
    replaceIllFormedUtf8(*text);
    read = nlohmann::json::sax_parse(*text, &finder) && finder.rootIsObject();
  }
  if (!read) {
    cannotRead(path, "not a JSON object");
    return builtIn;
  }
  if (!finder.credential()) return builtIn;
  // One the agent would not send either: it would not fit a request head.
  if (finder.credential()->size() > kMaxCredentialBytes) {
    qxen::logLine(
        "settings in %s: \"server\"/\"credential\" is longer than %zu bytes; the JSON "
        "requests need the built-in credential",
        path.c_str(), kMaxCredentialBytes);
    return builtIn;
  }
  // As the agent's client sends it: libcurl takes the text up to a NUL, and
  // sends "user:" for a text without a colon.
  std::string credential = finder.credential()->substr(0, finder.credential()->find('\0'));
  if (credential.find(':') == std::string::npos) credential += ':';
  return credential;
}

}  // namespace qxen
