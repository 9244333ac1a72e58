// Helpers for the tests that talk to the test network's avahi-daemon:
// Avahi's own tools as the independent peer, and a wait on conditions.
#pragma once

#include "orv/testing/child_process.h"
#include "orv/testing/command.h"
#include "orv/testing/event_log.h"
#include "orv/testing/eventually.h"
#include "orv/testing/files.h"
#include "orv/testing/processes.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace orv::testing {

// Upper bound for anything the daemon has to do; not a speed goal.
constexpr std::chrono::seconds kPatience{20};

inline bool have_avahi() { return std::getenv("ORV_AVAHI") != nullptr; }

#define ZC_REQUIRE_AVAHI()                                                          \
  do {                                                                              \
    if (!orv::testing::have_avahi()) GTEST_SKIP() << "no avahi-daemon (ORV_AVAHI)"; \
  } while (0)

// A child process, stopped with SIGTERM when the object goes.
using process = ChildProcess;

// avahi-publish -s [--subtype=...] NAME TYPE PORT TXT...
inline std::vector<std::string> publish_args(const std::string& name, const std::string& type,
                                             int port, const std::vector<std::string>& subtypes,
                                             const std::vector<std::string>& txt) {
  std::vector<std::string> argv{"avahi-publish", "-s"};
  for (const auto& s : subtypes) argv.push_back("--subtype=" + s + "._sub." + type);
  argv.push_back(name);
  argv.push_back(type);
  argv.push_back(std::to_string(port));
  for (const auto& t : txt) argv.push_back(t);
  return argv;
}

// An avahi-daemon of the test's own on its own D-Bus, so that a test may
// stop and restart it or use it as a second host. In the local namespace
// (where the test process then talks to it) it shares the interface and
// address under another host name, which it may have to change more than
// once; in the peer namespace it is a host across the veth pair with a
// stable name, and the test process stays with the shared daemon unless it
// calls use(). Needs root, like the tests' network itself.
class private_avahi {
 public:
  enum where { local, peer };

  explicit private_avahi(where w = local) {
    const char* iface = std::getenv(w == local ? "ORV_IF_LOCAL" : "ORV_IF_PEER");
    const char* netns = std::getenv("ORV_NETNS_PEER");
    if (!iface || (w == peer && !netns)) return;
    writeFile(dir_ + "/dbus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>system</type><listen>unix:path=" +
                  dir_ +
                  "/bus</listen>"
                  "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                  "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                  "</policy></busconfig>\n");
    writeFile(dir_ + "/avahi.conf",
              "[server]\nhost-name=zcprivate" + std::to_string(::getpid()) +
                  "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + iface +
                  "\nratelimit-interval-usec=0\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                  "[publish]\npublish-hinfo=no\npublish-workstation=no\n[reflector]\n[rlimits]\n");
    bus_ = "unix:path=" + dir_ + "/bus";
    dbus_ = std::make_unique<process>(std::vector<std::string>{
        "dbus-daemon", "--nofork", "--config-file=" + dir_ + "/dbus.conf"});
    if (!eventually([&] { return ::access((dir_ + "/bus").c_str(), F_OK) == 0; })) return;
    if (w == local) use();
    where_ = w;
    netns_ = netns ? netns : "";
    ready_ = start_daemon();
  }
  // This process talks to this daemon (DBUS_SYSTEM_BUS_ADDRESS) until the
  // object goes; done at once for a local one. A peer one in use is a daemon
  // on a host of its own that the test may stop and start without
  // disturbing the shared one.
  void use() {
    if (!switched_) {
      if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_bus_ = old;
      switched_ = true;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.c_str(), 1);
  }
  // A shell command that talks to this daemon.
  std::string with_bus(const std::string& command) const {
    return "env DBUS_SYSTEM_BUS_ADDRESS='" + bus_ + "' " + command;
  }
  // Arguments of a process that talks to this daemon.
  std::vector<std::string> with_bus(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  ~private_avahi() {
    stop_daemon();
    if (dbus_) dbus_->stop();
    if (switched_) {
      if (saved_bus_.empty())
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
      else
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_bus_.c_str(), 1);
    }
  }
  private_avahi(const private_avahi&) = delete;
  private_avahi& operator=(const private_avahi&) = delete;

  // The daemon runs and DBUS_SYSTEM_BUS_ADDRESS points at its bus.
  bool ready() const { return ready_; }
  void stop_daemon() {
    resume();  // a stopped process would hold SIGTERM until it runs again
    if (avahi_) avahi_->stop();
  }
  // The daemon stays alive, holding its bus name, but answers nothing
  // (SIGSTOP), like one that is stuck or still starting; true once the
  // kernel shows it stopped. resume() (or the object's end) lets it go on.
  bool pause() {
    if (!avahi_ || !avahi_->running() || process_name(avahi_->pid()) != "avahi-daemon")
      return false;
    ::kill(avahi_->pid(), SIGSTOP);
    paused_ = true;
    return eventually([&] { return orv::testing::processState(avahi_->pid()) == 'T'; });
  }
  void resume() {
    if (paused_ && avahi_ && avahi_->running()) ::kill(avahi_->pid(), SIGCONT);
    paused_ = false;
  }
  // The bus itself goes, and with it any way back to the daemon.
  void stop_bus() {
    if (dbus_) dbus_->stop();
  }
  // The same daemon again (same bus, host name and configuration), as after
  // an upgrade; true once it answers.
  bool start_daemon() {
    stop_daemon();
    // avahi-daemon keeps its pid file in a fixed folder: a private one.
    std::vector<std::string> argv;
    if (where_ == peer) argv = {"ip", "netns", "exec", netns_};
    argv.push_back("env");
    argv.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_);
    for (const std::string& a :
         {std::string("unshare"), std::string("--mount"), std::string("--propagation"),
          std::string("private"), std::string("sh"), std::string("-c"),
          std::string("mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
                      "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title "
                      "-f \"$0\" >/dev/null 2>&1"),
          dir_ + "/avahi.conf"})
      argv.push_back(a);
    avahi_ = std::make_unique<process>(argv);
    return eventually([&] {
      return commandOutput(with_bus("avahi-browse -a -t -p >/dev/null 2>&1 && echo up"))
                 .find("up") == 0;
    });
  }

 private:
  static std::string process_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
  }

  where where_ = local;
  // Removed with everything in it after the daemons have stopped.
  TempDir folder_{"orv-zc-avahi-"};
  std::string dir_ = folder_.str();
  std::string bus_, saved_bus_, netns_;
  std::unique_ptr<process> dbus_, avahi_;
  bool ready_ = false;
  bool switched_ = false;
  bool paused_ = false;
};

}  // namespace orv::testing
