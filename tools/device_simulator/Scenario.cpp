#include "Scenario.h"

#include <boost/algorithm/string/trim.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace devsim {

namespace {

// stdio rather than a stream: it keeps errno, and reading a folder fails
// (EISDIR) instead of giving an empty scenario.
std::string readFile(const std::string& path) {
  const auto fail = [&path](int error) {
    throw std::runtime_error("cannot read scenario file " + path + ": " + std::strerror(error) +
                             " (the shipped scenarios are in " + Scenario::shippedDir() + ")");
  };
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) fail(errno);
  std::string text;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get()))
    text.append(buffer, got);
  if (std::ferror(file.get())) fail(errno);
  return text;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

Scenario Scenario::fromFile(const std::string& path) {
  Scenario scenario;
  scenario.parse(readFile(path), std::filesystem::path(path).parent_path().string(), path, 0);
  return scenario;
}

Scenario Scenario::fromText(const std::string& text, const std::string& baseDir) {
  Scenario scenario;
  scenario.parse(text, baseDir, "<text>", 0);
  return scenario;
}

std::string Scenario::shippedDir() { return DEVSIM_SCENARIO_DIR; }

Scenario Scenario::shipped(const std::string& fileName) {
  return fromFile(shippedDir() + "/" + fileName);
}

void Scenario::parse(const std::string& text, const std::string& baseDir, const std::string& source,
                     int depth) {
  if (depth > 8) throw std::runtime_error(source + ": @include nested too deeply");
  std::istringstream in(text);
  std::string raw;
  std::string current;
  int number = 0;
  const auto fail = [&](const std::string& why) {
    throw std::runtime_error(source + ":" + std::to_string(number) + ": " + why);
  };
  while (std::getline(in, raw)) {
    ++number;
    const std::string line = boost::algorithm::trim_copy(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']' || line.size() < 3 || line[1] != '/')
        fail("a page reads like [/config.htm]");
      current = line.substr(1, line.size() - 2);
      pageFor(current);
      continue;
    }
    if (line[0] == '@') {
      const auto space = line.find_first_of(" \t");
      const std::string directive = line.substr(0, space);
      const std::string argument =
          space == std::string::npos ? "" : boost::algorithm::trim_copy(line.substr(space));
      if (directive == "@include") {
        if (argument.empty()) fail("@include needs a file name");
        const auto path = std::filesystem::path(baseDir) / argument;
        parse(readFile(path.string()), path.parent_path().string(), path.string(), depth + 1);
      } else if (directive == "@connect-status") {
        std::vector<int> codes;
        std::istringstream items(argument);
        std::string item;
        try {
          while (std::getline(items, item, ',')) codes.push_back(std::stoi(item));
        } catch (const std::exception&) {
          fail("@connect-status takes numbers separated by commas");
        }
        if (codes.empty()) fail("@connect-status needs at least one code");
        connectStatus = codes;
      } else if (directive == "@connect-error") {
        try {
          connectError = std::stoull(argument);
        } catch (const std::exception&) {
          fail("@connect-error takes a number");
        }
      } else {
        fail("unknown directive " + directive);
      }
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) fail("a parameter line reads like NAME: value");
    if (current.empty()) fail("parameter line before the first [/page]");
    set(current, boost::algorithm::trim_copy(line.substr(0, colon)),
        boost::algorithm::trim_copy(line.substr(colon + 1)));
  }
}

Page& Scenario::pageFor(const std::string& path) {
  for (auto& page : pages_) {
    if (page.path == path) return page;
  }
  pages_.push_back(Page{path, {}});
  return pages_.back();
}

const Page* Scenario::page(const std::string& path) const {
  for (const auto& page : pages_) {
    if (page.path == path) return &page;
  }
  return nullptr;
}

std::optional<std::string> Scenario::get(const std::string& path, const std::string& name) const {
  if (const Page* p = page(path)) {
    for (const auto& [key, value] : p->lines) {
      if (key == name) return value;
    }
  }
  return std::nullopt;
}

void Scenario::set(const std::string& path, const std::string& name, const std::string& value) {
  Page& p = pageFor(path);
  for (auto& line : p.lines) {
    if (line.first == name) {
      line.second = value;
      return;
    }
  }
  p.lines.emplace_back(name, value);
}

bool Scenario::erase(const std::string& path, const std::string& name) {
  for (auto& p : pages_) {
    if (p.path != path) continue;
    for (auto it = p.lines.begin(); it != p.lines.end(); ++it) {
      if (it->first == name) {
        p.lines.erase(it);
        return true;
      }
    }
  }
  return false;
}

void Scenario::substitute(const std::string& address, unsigned short port) {
  for (auto& p : pages_) {
    for (auto& line : p.lines) {
      replaceAll(line.second, "${ADDRESS}", address);
      replaceAll(line.second, "${PORT}", std::to_string(port));
    }
  }
}

}  // namespace devsim
