// The plug-in loaded, used and unloaded again, as an engine that drops it
// does. The host runs in a process of its own: what the plug-in leaves behind
// after Delete and dlclose shows only there, as file descriptors the process
// still holds and as LeakSanitizer's report when it ends.
#include "test_support.h"

#include "orv/testing/child_process.h"
#include "orv/testing/eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using orv::testing::ChildProcess;
using orv::testing::eventually;
using orv::testing::initJson;
using orv::testing::pluginEntries;

namespace {

namespace fs = std::filesystem;

const char kHostVariable[] = "ORV_KEYSTRAND_UNLOAD_HOST";

// The device simulator program on `port` (0: a free one); empty when it did
// not come up.
std::optional<unsigned short> startDevice(std::unique_ptr<ChildProcess>& device,
                                          unsigned short port) {
  device = std::make_unique<ChildProcess>(
      std::vector<std::string>{DEVSIM_PROGRAM, DEVSIM_SCENARIOS "/zandrel16.scn",
                               std::to_string(port)},
      /*captureOutput=*/true);
  const auto line = device->readLine();
  if (!line) return std::nullopt;
  return static_cast<unsigned short>(std::stoul(*line));
}

std::string statusMessage(const orv::testing::Plugin& p, void* proxy) {
  const auto document = nlohmann::json::parse(p.document(proxy), nullptr, false);
  if (!document.is_object() || !document.contains("Status")) return {};
  return document["Status"].value("Message", "");
}

// Descriptors of this process that point into the plug-in's log folder.
std::vector<std::string> openLogFiles() {
  const std::string folder =
      (orv::testing::testHome() / "Library" / "Logs" / "Keystrand Technologies").string();
  std::vector<std::string> open;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(folder, 0) == 0) open.push_back(target);
  }
  return open;
}

}  // namespace

// The host of NothingOutlivesDeleteAndUnload, run by it as a child.
TEST(keystrandUnloadHost, Run) {
  if (!std::getenv(kHostVariable))
    GTEST_SKIP() << "started by keystrandUnload.NothingOutlivesDeleteAndUnload";
  ::setenv("KEYSTRAND_REFRESH_INTERVAL_MS", "50", 1);
  const char* path = std::getenv("KEYSTRAND_PLUGIN");
  ASSERT_NE(nullptr, path);
  void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << ::dlerror();
  const orv::testing::Plugin p = pluginEntries(library);
  ASSERT_EQ(0, p.initialize());

  std::unique_ptr<ChildProcess> device;
  const auto port = startDevice(device, 0);
  ASSERT_TRUE(port);
  const std::string text = initJson("Keystrand ZANDREL.16", "127.0.0.1", *port);
  ASSERT_EQ(0, p.accept(text.c_str()));
  void* proxy = nullptr;
  ASSERT_EQ(0, p.create(1, text.c_str(), &proxy));
  ASSERT_NE(nullptr, proxy);
  const unsigned long long token = p.registerCallback(
      proxy, [](void*, const char*) {}, nullptr);
  EXPECT_EQ("OK", statusMessage(p, proxy));

  // The device goes away and comes back on the same port.
  device->stop();
  EXPECT_TRUE(eventually([&] { return statusMessage(p, proxy) == "ERROR"; }));
  ASSERT_EQ(port, startDevice(device, *port));
  EXPECT_TRUE(eventually([&] { return statusMessage(p, proxy) == "OK"; }));

  EXPECT_EQ(0, p.unregisterCallback(token));
  EXPECT_EQ(0, p.destroy(proxy));
  EXPECT_EQ(0, p.uninitialize());
  ASSERT_EQ(0, ::dlclose(library)) << ::dlerror();
  // Unloaded indeed: otherwise nothing here would show.
  EXPECT_EQ(nullptr, ::dlopen(path, RTLD_NOW | RTLD_NOLOAD));
  EXPECT_EQ(std::vector<std::string>{}, openLogFiles());
  // At exit LeakSanitizer reports any block that only the plug-in's memory
  // still pointed to.
}

TEST(keystrandUnload, NothingOutlivesDeleteAndUnload) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ChildProcess host(
      {"env", std::string(kHostVariable) + "=1", self, "--gtest_filter=keystrandUnloadHost.Run"},
      /*captureOutput=*/true);
  ASSERT_TRUE(host.running());
  // Passed on, so that a failure shows the host's own lines.
  bool ran = false;
  bool skipped = false;
  while (const auto line = host.readLine()) {
    std::cout << *line << std::endl;
    if (line->rfind("[ RUN      ] keystrandUnloadHost.Run", 0) == 0) ran = true;
    if (line->rfind("[  SKIPPED ] keystrandUnloadHost.Run", 0) == 0) skipped = true;
  }
  const int status = host.wait();
  EXPECT_TRUE(ran && !skipped) << "the host did not run its case";
  ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status))
      << "the host's failed checks or LeakSanitizer's report are in the output above";
}
