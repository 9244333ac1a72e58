// The plug-in as the engine meets it: loaded with dlopen and driven only
// through QXEN_Disco_Get_By_Id. The network cases run in the tests' local
// namespace and announce from the peer namespace with our SAP announcer.
#include "DiscoverySap_interface.h"
#include "InterLayerExchange.h"

#include "orv/testing/child_process.h"
#include "orv/testing/event_log.h"
#include "orv/testing/files.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

const char* plugin_path() {
  const char* path = env("HERALDSCAN_PLUGIN");
  return path ? path : HERALDSCAN_PLUGIN_PATH;
}

const char* announcer_path() {
  const char* path = env("SAP_ANNOUNCER");
  return path ? path : SAP_ANNOUNCER_PATH;
}

class Plugin {
 public:
  Plugin() {
    handle_ = dlopen(plugin_path(), RTLD_NOW | RTLD_LOCAL);
    if (handle_)
      get_ = reinterpret_cast<QXEN_Disco_Get_By_Id_t>(dlsym(handle_, "QXEN_Disco_Get_By_Id"));
    if (!get_) {
      const char* error = dlerror();
      error_ = error ? error : "no QXEN_Disco_Get_By_Id";
    }
  }
  const std::string& error() const { return error_; }
  ~Plugin() {
    if (handle_) dlclose(handle_);
  }
  bool loaded() const { return get_ != nullptr; }
  void* raw(int id) const { return get_(id); }
  template <typename F>
  F entry(int id) const {
    return reinterpret_cast<F>(get_(id));
  }

 private:
  void* handle_ = nullptr;
  QXEN_Disco_Get_By_Id_t get_ = nullptr;
  std::string error_;
};

// What the engine's callback has been told.
using Inbox = orv::testing::EventLog<std::string>;

// The messages that hold fragment.
Inbox::Predicate containing(const std::string& fragment) {
  return [fragment](const std::string& message) {
    return message.find(fragment) != std::string::npos;
  };
}

// An engine whose callback, the first time, keeps the discovery thread
// longer than Delete's bounded waits for the socket (3 s) and the timer (5 s)
// last. The callback runs on that one thread only.
struct SlowEngine {
  static void callback(void* context, const char* json) {
    Inbox& calls = static_cast<SlowEngine*>(context)->calls;
    calls.add(json);
    if (calls.events().size() == 1) std::this_thread::sleep_for(std::chrono::seconds(10));
  }
  Inbox calls;
};

bool discovery_thread_exists() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "DiscoverySap") return true;
  }
  return false;
}

class PluginEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!plugin_.loaded()) FAIL() << "cannot load " << plugin_path() << ": " << plugin_.error();
  }
  Plugin plugin_;
};

TEST_F(PluginEntries, NumbersHandOutTheEntriesAndNothingElse) {
  for (int id : {0, 1, 2, 3, 4, 5, 6, 7, 9}) EXPECT_NE(plugin_.raw(id), nullptr) << id;
  for (int id : {8, 10, -1, 2147483647, -2147483647 - 1}) EXPECT_EQ(plugin_.raw(id), nullptr) << id;
}

TEST_F(PluginEntries, SimpleEntries) {
  EXPECT_EQ(plugin_.entry<QXEN_Sap_Initialize_t>(QXEN_SAP_INITIALIZE)(), 0);
  EXPECT_EQ(plugin_.entry<QXEN_Sap_Uninitialize_t>(QXEN_SAP_UNINITIALIZE)(), 0);
  EXPECT_EQ(plugin_.entry<QXEN_Sap_Delete_t>(QXEN_SAP_DELETE)(nullptr), 0);
  auto release = plugin_.entry<QXEN_Sap_ReleaseJsonString_t>(QXEN_SAP_RELEASE_JSON_STRING);
  EXPECT_EQ(release(nullptr), 0);
  EXPECT_EQ(release(static_cast<char*>(std::malloc(8))), 0);

  auto version = plugin_.entry<QXEN_Sap_Version_t>(QXEN_SAP_VERSION);
  int major = -5, minor = -5;
  EXPECT_EQ(version(&major, &minor), 0);
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 3);
  major = -5;
  EXPECT_EQ(version(&major, nullptr), -1);
  EXPECT_EQ(major, -5);
  EXPECT_EQ(version(nullptr, &minor), -1);
}

struct CreateCase {
  const char* what;
  const char* text;
  int result;
  const char* stderr_text;
};

// Cases print as their name in test listings.
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.what; }

class PluginCreate : public PluginEntries, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(PluginCreate, CreateResultsAndNoFailureCrossesTheBoundary) {
  const CreateCase& c = GetParam();
  auto create = plugin_.entry<QXEN_Sap_Create_t>(QXEN_SAP_CREATE);
  auto destroy = plugin_.entry<QXEN_Sap_Delete_t>(QXEN_SAP_DELETE);
  void* handle = reinterpret_cast<void*>(0x1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(create(&handle, c.text), c.result);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
  if (c.result == 1) {
    EXPECT_NE(handle, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(destroy(handle), 0);
  } else {
    EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));  // no instance
  }
}

INSTANTIATE_TEST_SUITE_P(
    sap, PluginCreate,
    ::testing::Values(CreateCase{"start_id", R"({"StartId": 100})", 1, ""},
                      CreateCase{"empty_object", "{}", 1,
                                 "SAP DISCOVERY: StartId missing, starting at 0\n"},
                      CreateCase{"not_json", "{StartId: 1", -1, ""},
                      CreateCase{"start_id_text", R"({"StartId": "1"})", -1, ""},
                      CreateCase{"null_text", nullptr, -1, ""}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(PluginEntries, CreateWithANullOutPointerFails) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(plugin_.entry<QXEN_Sap_Create_t>(QXEN_SAP_CREATE)(nullptr, "{}"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PluginEntries, ConfigRejectsTextsThatAreNotJsonWithoutStarting) {
  void* handle = nullptr;
  ASSERT_EQ(plugin_.entry<QXEN_Sap_Create_t>(QXEN_SAP_CREATE)(&handle, R"({"StartId":1})"), 1);
  auto config = plugin_.entry<QXEN_Sap_Config_t>(QXEN_SAP_CONFIG);
  EXPECT_EQ(config(handle, "ListAddress"), -1);
  EXPECT_EQ(config(handle, R"({"ListAddress": "0x1234"})"), -1);
  EXPECT_EQ(config(handle, R"({"ListAddress": -1})"), -1);
  EXPECT_EQ(config(nullptr, "{}"), -1);
  EXPECT_FALSE(discovery_thread_exists());
  EXPECT_EQ(plugin_.entry<QXEN_Sap_Delete_t>(QXEN_SAP_DELETE)(handle), 0);
}

// ---------------------------------------------------------------------------
// Over the tests' network.

class PluginOnTheNetwork : public PluginEntries {
 protected:
  void SetUp() override {
    PluginEntries::SetUp();
    if (IsSkipped()) return;
    peer_ns_ = env("ORV_NETNS_PEER");
    peer_addr_ = env("ORV_ADDR_PEER");
    announcer_ = announcer_path();
    if (!peer_ns_ || !peer_addr_) GTEST_SKIP() << "the tests' network is not up";
    dir_.emplace("heraldscan_test_");
    // Every case of this suite may run beside the others: names tell them apart.
    tag_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(getpid());
  }
  void TearDown() override {
    if (handle_) plugin_.entry<QXEN_Sap_Delete_t>(QXEN_SAP_DELETE)(handle_);
  }

  void start(const std::string& create_text, const std::string& config_text) {
    ASSERT_EQ(plugin_.entry<QXEN_Sap_Create_t>(QXEN_SAP_CREATE)(&handle_, create_text.c_str()), 1);
    ASSERT_EQ(plugin_.entry<QXEN_Sap_RegisterCallback_t>(QXEN_SAP_REGISTER_CALLBACK)(
                  handle_, &Inbox::addText, &inbox_),
              0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(plugin_.entry<QXEN_Sap_Config_t>(QXEN_SAP_CONFIG)(handle_, config_text.c_str()), 0);
    config_output_ = testing::internal::GetCapturedStdout();
  }

  std::string sdp(const std::string& name, const std::string& origin, int port, int channels) {
    std::ostringstream s;
    s << "v=0\r\n"
      << "o=- 1311738121 1311738121 IN IP4 " << origin << "\r\n"
      << "s=" << name << "\r\n"
      << "c=IN IP4 239.69.11.12/32\r\n"
      << "t=0 0\r\n"
      << "a=clock-domain:PTPv2 0\r\n"
      << "m=audio " << port << " RTP/AVP 98\r\n"
      << "c=IN IP4 239.69.11.12/32\r\n"
      << "a=rtpmap:98 L24/48000/" << channels << "\r\n"
      << "a=recvonly\r\n"
      << "a=ptime:1\r\n"
      << "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\n"
      << "a=mediaclk:direct=0\r\n";
    return s.str();
  }

  // Runs the announcer in the peer namespace; true when it succeeded.
  bool announce(const std::string& sdp_text, int id, const std::string& extra = "") {
    const fs::path file = dir_->path() / ("sdp" + std::to_string(files_++) + ".sdp");
    std::ofstream(file, std::ios::binary) << sdp_text;
    const std::string command = std::string("ip netns exec ") + peer_ns_ + " " + announcer_ +
                                " --sdp " + file.string() + " --source " + peer_addr_ + " --id " +
                                std::to_string(id) + " " + extra + " >/dev/null";
    return std::system(command.c_str()) == 0;
  }

  std::string add_message(int id, const std::string& name, int port, int channels) {
    std::string tracks;
    for (int i = 0; i < channels; ++i)
      tracks += (i ? ",\"Track " : "\"Track ") + std::to_string(i) + "\"";
    return R"({"Action":"Add","Id":)" + std::to_string(id) +
           R"(,"Payload":{"DestinationIp":"239.69.11.12","DestinationPort":)" +
           std::to_string(port) +
           R"(,"Domain":0,"Encoding":"L24","GMID":"00-1D-C1-FF-FE-12-34-56","Ip":")" + peer_addr_ +
           R"(","Name":")" + name + R"(","Origin":"SAP","SampleRate":48000,"TrackNumber":)" +
           std::to_string(channels) + R"(,"Tracks":[)" + tracks + "]}}";
  }

  Plugin plugin_;
  const char* peer_ns_ = nullptr;
  const char* peer_addr_ = nullptr;
  const char* announcer_ = nullptr;
  std::optional<orv::testing::TempDir> dir_;  // goes with the case
  std::string tag_;
  int files_ = 0;
  void* handle_ = nullptr;
  Inbox inbox_;
  std::list<Inbox> more_inboxes_;
  SlowEngine slow_engine_;
  std::string config_output_;
};

// One case, so that no other test process announces meanwhile: Ids are
// counted per process from every announcement heard.
TEST_F(PluginOnTheNetwork, StreamsComeAndGoAsTheEngineSeesThem) {
  InterLayerExchange list;
  list.addresses["198.18.0.77"] = true;
  const std::string config =
      R"({"ListAddress": )" + std::to_string(reinterpret_cast<std::uintptr_t>(&list)) + "}";
  start(R"({"StartId": 100})", config);
  // The Config text comes back first, then the interfaces.
  EXPECT_EQ(config_output_.rfind(config + "\n", 0), 0u) << config_output_;
  EXPECT_NE(
      config_output_.find(std::string("DiscoverySap::list_interfaces ") + env("ORV_ADDR_LOCAL")),
      std::string::npos)
      << config_output_;
  EXPECT_TRUE(discovery_thread_exists());
  // The registered callback stays in force.
  EXPECT_EQ(plugin_.entry<QXEN_Sap_UnRegisterCallback_t>(QXEN_SAP_UNREGISTER_CALLBACK)(handle_), 0);

  const std::string skipped = "Skipped " + tag_;
  const std::string name = "Stage " + tag_;
  const std::string quoted = "\"Name\":\"" + name + "\"";

  // An origin in the engine's list is passed over without using an Id. Both
  // arrive on one socket in order: once the second is reported, the first
  // has been handled.
  ASSERT_TRUE(announce(sdp(skipped, "198.18.0.77", 5004, 2), 1001));
  // Sent three times: refreshes of one announcement give one Add.
  ASSERT_TRUE(announce(sdp(name, peer_addr_, 5004, 2), 4242, "--count 3 --interval-ms 50"));
  auto adds = inbox_.waitForMatching(containing(quoted));
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0], add_message(100, name, 5004, 2));
  EXPECT_TRUE(inbox_.matching(containing(skipped)).empty());

  // A changed announcement under the same id is a new Add with a new Id.
  ASSERT_TRUE(announce(sdp(name, peer_addr_, 5006, 8), 4242));
  adds = inbox_.waitForMatching(containing(quoted), 2);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[1], add_message(101, name, 5006, 8));

  // The deletion names the stream: Remove with the stream's Id.
  ASSERT_TRUE(announce(sdp(name, peer_addr_, 5006, 8), 4242, "--delete"));
  const auto removes = inbox_.waitForMatching(containing(R"({"Action":"Remove")"));
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(removes[0], R"({"Action":"Remove","Id":101,"Payload":{}})");
  EXPECT_EQ(inbox_.matching(containing(quoted)).size(), 2u);
  EXPECT_TRUE(inbox_.matching(containing(skipped)).empty());

  // Delete returns with the thread joined, also while datagrams arrive.
  const std::string flood_file = (dir_->path() / "sdp1.sdp").string();
  orv::testing::ChildProcess flood({"ip", "netns", "exec", peer_ns_, announcer_, "--sdp",
                                    flood_file, "--source", peer_addr_, "--id", "4343", "--count",
                                    "40", "--interval-ms", "5"});
  ASSERT_TRUE(flood.running());
  inbox_.waitForMatching(containing("\"Id\":102,"));
  EXPECT_EQ(plugin_.entry<QXEN_Sap_Delete_t>(QXEN_SAP_DELETE)(handle_), 0);
  handle_ = nullptr;
  // No datagram of this case may outlive it.
  EXPECT_NE(flood.wait(), -1);
  EXPECT_FALSE(discovery_thread_exists());

  // Without an address list nothing is skipped: the origin passed over above
  // is reported now.
  const std::string skipped_name = "\"Name\":\"" + skipped + "\"";
  for (const char* text : {"{}", R"({"ListAddress": 0})"}) {
    SCOPED_TRACE(text);
    Inbox& inbox = more_inboxes_.emplace_back();
    ASSERT_EQ(plugin_.entry<QXEN_Sap_Create_t>(QXEN_SAP_CREATE)(&handle_, R"({"StartId": 7})"), 1);
    ASSERT_EQ(plugin_.entry<QXEN_Sap_RegisterCallback_t>(QXEN_SAP_REGISTER_CALLBACK)(
                  handle_, &Inbox::addText, &inbox),
              0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(plugin_.entry<QXEN_Sap_Config_t>(QXEN_SAP_CONFIG)(handle_, text), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(announce(sdp(skipped, "198.18.0.77", 5004, 2), 1001));
    const auto adds = inbox.waitForMatching(containing(skipped_name));
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_NE(adds[0].find(R"("Id":7,)"), std::string::npos) << adds[0];
    EXPECT_NE(adds[0].find(R"("Ip":"198.18.0.77")"), std::string::npos) << adds[0];
    EXPECT_EQ(plugin_.entry<QXEN_Sap_Delete_t>(QXEN_SAP_DELETE)(handle_), 0);
    handle_ = nullptr;
  }

  // Delete while the engine's callback outlasts the bounded waits: nothing
  // the callback returns into has been freed (the sanitizer would say so),
  // and the thread is joined when Delete returns.
  ASSERT_EQ(plugin_.entry<QXEN_Sap_Create_t>(QXEN_SAP_CREATE)(&handle_, R"({"StartId": 1})"), 1);
  ASSERT_EQ(plugin_.entry<QXEN_Sap_RegisterCallback_t>(QXEN_SAP_REGISTER_CALLBACK)(
                handle_, &SlowEngine::callback, &slow_engine_),
            0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(plugin_.entry<QXEN_Sap_Config_t>(QXEN_SAP_CONFIG)(handle_, "{}"), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(announce(sdp(name, peer_addr_, 5004, 2), 4242));
  ASSERT_TRUE(slow_engine_.calls.waitForCount(1));
  testing::internal::CaptureStdout();
  EXPECT_EQ(plugin_.entry<QXEN_Sap_Delete_t>(QXEN_SAP_DELETE)(handle_), 0);
  testing::internal::GetCapturedStdout();
  handle_ = nullptr;
  EXPECT_FALSE(discovery_thread_exists());
}

}  // namespace
