#include "AgentSettings.h"
#include "ServerDirectory.h"

#include "orv/testing/loopback_listener.h"
#include "rvlog/captured_system_log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

using orv::ServerDirectory;
using orv::ServerInfo;

namespace {

// The agent's side of the attachment: mode, mutex, attached server and the
// announcements its listeners would get.
class AgentSide : public ServerDirectory::Host {
 public:
  explicit AgentSide(int mode) : mode_(mode) {}
  int agentMode() const override { return mode_; }
  std::mutex& agentMutex() override { return mutex_; }
  ServerInfo& attachedServer() override {
    // Every access happens under the mutex.
    EXPECT_FALSE(mutex_.try_lock());
    return server_;
  }
  void announceAttached(const std::string& address) override {
    events.push_back("attached " + address);
  }
  void announceDetached(const std::string& address) override {
    events.push_back("detached " + address);
  }

  ServerInfo server() {
    std::lock_guard<std::mutex> lock(mutex_);
    return server_;
  }
  std::vector<std::string> events;

 private:
  int mode_;
  std::mutex mutex_;
  ServerInfo server_;
};

const std::vector<std::string> kMaster = {"txtvers=1", "master:1"};
const std::vector<std::string> kPlain = {"txtvers=1"};

}  // namespace

TEST(ServerDirectory, AttachesToTheFirstServerAndKeepsTheFirstRecord) {
  orv::testing::CapturedSystemLog log;
  AgentSide agent(4);
  ServerDirectory directory(agent, "198.18.0.1");
  directory.resolved("_orvane_a", "a.local", "198.18.0.2", 8080, kPlain);
  EXPECT_EQ(agent.server().address, "198.18.0.2:8080");
  EXPECT_EQ(agent.server().host, "a.local");
  EXPECT_EQ(agent.server().kind, 4);
  EXPECT_TRUE(log.contains("Attached to 198.18.0.2:8080\n"));

  // Re-announcement with other data changes nothing.
  directory.resolved("_orvane_a", "a2.local", "198.18.0.9", 9000, kMaster);
  EXPECT_EQ(directory.servers().at("_orvane_a").address, "198.18.0.2:8080");
  EXPECT_EQ(directory.servers().at("_orvane_a").kind, 4);

  directory.resolved("_orvane_b", "b.local", "198.18.0.3", 8080, kPlain);
  EXPECT_TRUE(
      log.contains("Ignored ORVANE at 198.18.0.3:8080 because it is not the master and we are "
                   "already attached\n"));
  // Other services of the same type are not ours.
  directory.resolved("printer", "p.local", "198.18.0.4", 80, kMaster);
  EXPECT_EQ(directory.servers().size(), 2u);
  EXPECT_EQ(agent.events, std::vector<std::string>{"attached 198.18.0.2:8080"});
}

TEST(ServerDirectory, MasterAttachesOnlyItsOwnServer) {
  orv::testing::CapturedSystemLog log;
  AgentSide agent(1);
  ServerDirectory directory(agent, "198.18.0.1");
  directory.resolved("_orvane_peer", "peer.local", "198.18.0.2", 8080, kMaster);
  EXPECT_TRUE(agent.server().address.empty());
  EXPECT_TRUE(log.contains("Ignored ORVANE at 198.18.0.2:8080 because we are the master\n"));
  EXPECT_EQ(directory.servers().count("_orvane_peer"), 1u);

  directory.resolved("_orvane_own", "own.local", "198.18.0.1", 8080, kMaster);
  EXPECT_EQ(agent.server().name, "_orvane_own");
  EXPECT_EQ(agent.events, std::vector<std::string>{"attached 198.18.0.1:8080"});

  // No mode test on removal: a master whose own server goes attaches to another.
  directory.removed("_orvane_own");
  EXPECT_EQ(agent.server().name, "_orvane_peer");
}

// The local engine restarts under a Master agent: meanwhile it falls back
// to another server, and its own master, when it returns, takes over again.
TEST(ServerDirectory, MasterReplacesAnAttachedServerThatIsNotOne) {
  orv::testing::CapturedSystemLog log;
  AgentSide agent(1);
  ServerDirectory directory(agent, "198.18.0.1");
  directory.resolved("_orvane_own", "own.local", "198.18.0.1", 8080, kMaster);
  directory.resolved("_orvane_peer", "peer.local", "198.18.0.2", 8080, kPlain);
  directory.removed("_orvane_own");
  EXPECT_EQ(agent.server().name, "_orvane_peer");

  directory.resolved("_orvane_own", "own.local", "198.18.0.1", 8080, kMaster);
  EXPECT_EQ(agent.server().name, "_orvane_own");
  EXPECT_EQ(agent.server().kind, 1);
  const std::vector<std::string> expected = {"attached 198.18.0.1:8080", "attached 198.18.0.2:8080",
                                             "attached 198.18.0.1:8080"};
  EXPECT_EQ(agent.events, expected);

  // A master never replaces a master, and a plain server nothing.
  directory.resolved("_orvane_other", "other.local", "198.18.0.3", 8080, kMaster);
  directory.resolved("_orvane_plain", "plain.local", "198.18.0.4", 8080, kPlain);
  EXPECT_EQ(agent.server().name, "_orvane_own");
  EXPECT_EQ(agent.events, expected);
}

TEST(ServerDirectory, RemovalReattachesToTheLastMasterInNameOrder) {
  AgentSide agent(2);
  ServerDirectory directory(agent, "198.18.0.1");
  directory.resolved("_orvane_0", "z.local", "198.18.0.10", 80, kMaster);
  directory.resolved("_orvane_b", "b.local", "198.18.0.12", 80, kMaster);
  directory.resolved("_orvane_a", "a.local", "198.18.0.11", 80, kPlain);
  directory.resolved("_orvane_c", "c.local", "198.18.0.13", 80, kMaster);
  agent.events.clear();

  directory.removed("_orvane_0");
  // a (first in name order), then each later master replaces it; all announced.
  const std::vector<std::string> expected = {"attached 198.18.0.11:80", "attached 198.18.0.12:80",
                                             "attached 198.18.0.13:80"};
  EXPECT_EQ(agent.events, expected);
  EXPECT_EQ(agent.server().name, "_orvane_c");
  EXPECT_EQ(agent.server().kind, 1);
}

TEST(ServerDirectory, RemovalOfOtherRecordsAndDetach) {
  orv::testing::CapturedSystemLog log;
  AgentSide agent(4);
  ServerDirectory directory(agent, "198.18.0.1");
  directory.resolved("_orvane_a", "a.local", "198.18.0.2", 8080, kPlain);
  directory.resolved("_orvane_b", "b.local", "198.18.0.3", 8080, kPlain);
  agent.events.clear();

  directory.removed("_orvane_b");  // recorded, not attached: only erased
  directory.removed("_orvane_x");  // unknown
  directory.removed("other");      // not ours
  EXPECT_TRUE(agent.events.empty());
  EXPECT_EQ(directory.servers().size(), 1u);

  directory.removed("_orvane_a");
  EXPECT_EQ(agent.events, std::vector<std::string>{"detached 198.18.0.2:8080"});
  EXPECT_TRUE(agent.server().address.empty());
  EXPECT_EQ(agent.server().kind, 0);
  EXPECT_TRUE(log.contains("Detached from 198.18.0.2:8080\n"));

  // Detached again: the next announcement attaches.
  directory.resolved("_orvane_a", "a.local", "198.18.0.2", 8080, kPlain);
  EXPECT_EQ(agent.events.back(), "attached 198.18.0.2:8080");
}

TEST(FindLocalAddress, ConfiguredAddressWins) {
  EXPECT_EQ(orv::findLocalAddress("10.1.2.3", "127.0.0.1", 9, std::chrono::milliseconds(100)),
            "10.1.2.3");
}

TEST(FindLocalAddress, LocalEndOfTheProbeConnection) {
  const orv::testing::LoopbackListener listener(1);
  EXPECT_EQ(
      orv::findLocalAddress("", "127.0.0.1", listener.port(), std::chrono::milliseconds(2000)),
      "127.0.0.1");
}

TEST(FindLocalAddress, RefusedProbeFallsBackToAnIPv4Address) {
  // Nothing listens on this loopback port: the host name's address, else 0.0.0.0.
  const std::string address =
      orv::findLocalAddress("", "127.0.0.1", 1, std::chrono::milliseconds(500));
  EXPECT_FALSE(address.empty());
  EXPECT_EQ(address.find(':'), std::string::npos);
  in_addr parsed{};
  EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
}

TEST(FindLocalAddress, FallBackSkipsLoopbackAddresses) {
  using I = orv::InterfaceAddress;
  const I lo{"127.0.0.1", true, true};
  const I eth{"192.168.5.7", true, false};
  const I down{"10.9.9.9", false, false};
  const struct {
    std::vector<std::string> hostName;
    std::vector<I> interfaces;
    const char* expected;
  } cases[] = {
      {{"127.0.1.1", "fe80::1", "192.168.5.8"}, {lo, eth}, "192.168.5.8"},
      {{"127.0.1.1"}, {lo, down, eth}, "192.168.5.7"},
      {{"::1"}, {lo, eth}, "192.168.5.7"},
      {{}, {lo, down}, "0.0.0.0"},
      {{"127.0.0.1"}, {}, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orv::fallbackLocalAddress(c.hostName, c.interfaces), c.expected) << c.expected;
  }
}

// In the tests' namespace there is no route outwards and the host name is a
// loopback name: the agent's address on the network is what it must find.
TEST(FindLocalAddress, WithoutARouteOutwardsTheNetworkAddressIsFound) {
  const char* own = std::getenv("ORV_ADDR_LOCAL");
  if (own == nullptr) GTEST_SKIP() << "needs the tests' network (ORV_ADDR_LOCAL)";
  EXPECT_EQ(orv::findLocalAddress("", "192.0.2.1", 53, std::chrono::milliseconds(500)), own);
}

TEST(FindLocalAddress, ProbeThatNeverCompletesIsCutOff) {
  // A listener whose accept queue is full drops further SYNs: the connect
  // would hang for the system's TCP timeout.
  const orv::testing::LoopbackListener listener(0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listener.port());
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string address =
      orv::findLocalAddress("", "127.0.0.1", listener.port(), std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(address.empty());
  for (int fd : fillers) ::close(fd);
}
