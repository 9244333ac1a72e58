// What a simulated device serves: its pages, each a list of header lines
// (parameter name and value text as the device sends them).
//
// Scenario file format (text, one item per line):
//   # comment                  ignored, as are blank lines
//   [/config.htm]              the lines that follow belong to this page
//   NAME: value                one parameter line of the current page; the
//                              value is written as it travels (percent-encoded
//                              where the device encodes it); a later line with
//                              the same name replaces the earlier value
//   @include other.scn         reads another file (relative to this one) here
//   @connect-status 3,3,5      status codes reported for a connected receiver
//                              slot, one per statistics read, the last repeated
//   @connect-error 0           error value reported with them
// In values, ${ADDRESS} and ${PORT} stand for the simulator's address and port.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct Page {
  std::string path;
  HeaderLines lines;
};

class Scenario {
 public:
  // Throw std::runtime_error naming the file and line of a mistake.
  static Scenario fromFile(const std::string& path);
  static Scenario fromText(const std::string& text, const std::string& baseDir = ".");

  // Folder of the scenario files shipped with the simulator.
  static std::string shippedDir();
  // A shipped scenario by file name, e.g. "zandrel16.scn".
  static Scenario shipped(const std::string& fileName);

  std::optional<std::string> get(const std::string& page, const std::string& name) const;
  // Replaces the value in place, or appends the line (and the page).
  void set(const std::string& page, const std::string& name, const std::string& value);
  bool erase(const std::string& page, const std::string& name);
  const Page* page(const std::string& path) const;
  const std::vector<Page>& pages() const { return pages_; }

  // Replaces ${ADDRESS} and ${PORT} in every value.
  void substitute(const std::string& address, unsigned short port);

  std::vector<int> connectStatus{5};
  unsigned long long connectError = 0;

 private:
  void parse(const std::string& text, const std::string& baseDir, const std::string& source,
             int depth);
  Page& pageFor(const std::string& path);

  std::vector<Page> pages_;
};

}  // namespace devsim
