// The C interface itself: argument checks, a missing daemon, and the shape
// of replies from the test network's avahi-daemon (avahi-publish as peer).
#include "dns_sd.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using orv::testing::process;
using orv::testing::publish_args;

void browse_cb(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*,
               const char*, const char*, void*) {}
void resolve_cb(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*,
                const char*, uint16_t, uint16_t, const unsigned char*, void*) {}
void query_cb(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*, uint16_t,
              uint16_t, uint16_t, const void*, uint32_t, void*) {}
void register_cb(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*,
                 const char*, void*) {}
void addr_cb(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*,
             const sockaddr*, uint32_t, void*) {}

struct CallCase {
  const char* label;
  std::function<DNSServiceErrorType(DNSServiceRef*)> call;
};

const unsigned char kBadTxt[] = {5, 'a'};

const std::vector<CallCase> kBadParams{
    {"browse_null_ref",
     [](DNSServiceRef*) {
       return DNSServiceBrowse(nullptr, 0, 0, "_http._tcp", nullptr, browse_cb, nullptr);
     }},
    {"browse_null_callback",
     [](DNSServiceRef* r) {
       return DNSServiceBrowse(r, 0, 0, "_http._tcp", nullptr, nullptr, nullptr);
     }},
    {"browse_no_type",
     [](DNSServiceRef* r) { return DNSServiceBrowse(r, 0, 0, "", nullptr, browse_cb, nullptr); }},
    {"browse_two_subtypes",
     [](DNSServiceRef* r) {
       return DNSServiceBrowse(r, 0, 0, "_http._tcp,_a,_b", nullptr, browse_cb, nullptr);
     }},
    {"browse_empty_subtype",
     [](DNSServiceRef* r) {
       return DNSServiceBrowse(r, 0, 0, "_http._tcp,", nullptr, browse_cb, nullptr);
     }},
    {"browse_interface_out_of_range",
     [](DNSServiceRef* r) {
       return DNSServiceBrowse(r, 0, 0x80000000u, "_http._tcp", nullptr, browse_cb, nullptr);
     }},
    {"resolve_null_name",
     [](DNSServiceRef* r) {
       return DNSServiceResolve(r, 0, 0, nullptr, "_http._tcp", "local.", resolve_cb, nullptr);
     }},
    {"query_empty_name",
     [](DNSServiceRef* r) { return DNSServiceQueryRecord(r, 0, 0, "", 1, 1, query_cb, nullptr); }},
    {"register_txt_overrun",
     [](DNSServiceRef* r) {
       return DNSServiceRegister(r, 0, 0, "x", "_http._tcp", nullptr, nullptr, htons(80),
                                 sizeof kBadTxt, kBadTxt, register_cb, nullptr);
     }},
    {"register_txt_length_without_data",
     [](DNSServiceRef* r) {
       return DNSServiceRegister(r, 0, 0, "x", "_http._tcp", nullptr, nullptr, htons(80), 3,
                                 nullptr, register_cb, nullptr);
     }},
    {"addrinfo_unknown_protocol",
     [](DNSServiceRef* r) {
       return DNSServiceGetAddrInfo(r, 0, 0, 4, "host.local.", addr_cb, nullptr);
     }},
    {"reconfirm_no_name",
     [](DNSServiceRef*) { return DNSServiceReconfirmRecord(0, 0, nullptr, 1, 1, 0, nullptr); }},
};

class DnsSdBadParam : public ::testing::TestWithParam<CallCase> {};

TEST_P(DnsSdBadParam, RefusedBeforeAnyDaemonIsAsked) {
  DNSServiceRef ref = nullptr;
  EXPECT_EQ(GetParam().call(&ref), kDNSServiceErr_BadParam);
  EXPECT_EQ(ref, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, DnsSdBadParam, ::testing::ValuesIn(kBadParams),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DnsSdNullRef, DescriptorAndProcessingRefuseIt) {
  EXPECT_EQ(DNSServiceRefSockFD(nullptr), -1);
  EXPECT_EQ(DNSServiceProcessResult(nullptr), kDNSServiceErr_BadParam);
  DNSServiceRefDeallocate(nullptr);
}

const std::vector<CallCase> kEveryOperation{
    {"browse",
     [](DNSServiceRef* r) {
       return DNSServiceBrowse(r, 0, 0, "_http._tcp,_ravenna", nullptr, browse_cb, nullptr);
     }},
    {"resolve",
     [](DNSServiceRef* r) {
       return DNSServiceResolve(r, 0, 0, "x", "_http._tcp.", "local.", resolve_cb, nullptr);
     }},
    {"query",
     [](DNSServiceRef* r) {
       return DNSServiceQueryRecord(r, 0, 0, "host.local.", 1, 1, query_cb, nullptr);
     }},
    {"register",
     [](DNSServiceRef* r) {
       return DNSServiceRegister(r, kDNSServiceFlagsNoAutoRename, 0, "x", "_http._tcp,_ravenna",
                                 nullptr, nullptr, htons(80), 0, nullptr, register_cb, nullptr);
     }},
    {"addrinfo",
     [](DNSServiceRef* r) {
       return DNSServiceGetAddrInfo(r, 0, 0, kDNSServiceProtocol_IPv4, "host.local.", addr_cb,
                                    nullptr);
     }},
};

class DnsSdWithoutDaemon : public ::testing::TestWithParam<CallCase> {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orvane-zc/no-bus", 1);
  }
  void TearDown() override {
    if (saved_.empty())
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
  }
  std::string saved_;
};

TEST_P(DnsSdWithoutDaemon, FailsWithServiceNotRunning) {
  DNSServiceRef ref = nullptr;
  EXPECT_EQ(GetParam().call(&ref), kDNSServiceErr_ServiceNotRunning);
  EXPECT_EQ(ref, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, DnsSdWithoutDaemon, ::testing::ValuesIn(kEveryOperation),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- replies from the daemon ------------------------------------------------------

bool readable(DNSServiceRef ref, int timeout_ms) {
  pollfd p{DNSServiceRefSockFD(ref), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

// Processes replies until done() or patience runs out.
bool pump(DNSServiceRef ref, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + orv::testing::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (readable(ref, 200)) {
      EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
    }
  }
  return true;
}

struct Browsed {
  bool add = false;
  std::string name, regtype, domain;
  uint32_t interface_index = 0;
};

struct ResolvedReply {
  bool seen = false;
  DNSServiceErrorType error = 0;
  std::string fullname, host;
  uint16_t port_raw = 0;
  std::vector<unsigned char> txt;
  uint32_t interface_index = 0;
};

struct QueryReply {
  bool seen = false;
  uint16_t rrtype = 0, rrclass = 0;
  std::vector<unsigned char> rdata;
  std::string fullname;
};

TEST(DnsSdDaemon, BrowseResolveAndQueryRepliesHaveTheExpectedShape) {
  ZC_REQUIRE_AVAHI();
  const std::string name = "a.b c\\d-" + std::to_string(::getpid());
  const std::string subtype = "_zc" + std::to_string(::getpid());
  process publisher(publish_args(name, "_http._tcp", 8080, {subtype}, {"master:1", "v=2"}));

  std::vector<Browsed> browsed;
  DNSServiceRef browse = nullptr;
  ASSERT_EQ(DNSServiceBrowse(
                &browse, 0, 0, ("_http._tcp," + subtype).c_str(), nullptr,
                [](DNSServiceRef, DNSServiceFlags flags, uint32_t index, DNSServiceErrorType err,
                   const char* n, const char* t, const char* d, void* ctx) {
                  EXPECT_EQ(err, kDNSServiceErr_NoError);
                  static_cast<std::vector<Browsed>*>(ctx)->push_back(
                      {(flags & kDNSServiceFlagsAdd) != 0, n, t, d, index});
                },
                &browsed),
            kDNSServiceErr_NoError);
  ASSERT_TRUE(pump(browse, [&] { return !browsed.empty(); }));
  // Everything queued has been delivered: the descriptor is quiet again.
  EXPECT_FALSE(readable(browse, 0));
  const Browsed b = browsed[0];
  EXPECT_TRUE(b.add);
  EXPECT_EQ(b.name, name);
  EXPECT_EQ(b.regtype, "_http._tcp.");
  EXPECT_EQ(b.domain, "local.");
  EXPECT_GT(b.interface_index, 0u);

  ResolvedReply resolved;
  DNSServiceRef resolve = nullptr;
  ASSERT_EQ(DNSServiceResolve(
                &resolve, 0, b.interface_index, b.name.c_str(), b.regtype.c_str(), b.domain.c_str(),
                [](DNSServiceRef ref, DNSServiceFlags, uint32_t index, DNSServiceErrorType err,
                   const char* full, const char* host, uint16_t port, uint16_t len,
                   const unsigned char* txt, void* ctx) {
                  auto* r = static_cast<ResolvedReply*>(ctx);
                  *r = {true, err, full, host, port, std::vector<unsigned char>(txt, txt + len),
                        index};
                  // A reply may end its own operation.
                  DNSServiceRefDeallocate(ref);
                },
                &resolved),
            kDNSServiceErr_NoError);
  ASSERT_TRUE(pump(resolve, [&] { return resolved.seen; }));
  EXPECT_EQ(resolved.error, kDNSServiceErr_NoError);
  EXPECT_EQ(resolved.fullname,
            "a\\.b\\032c\\\\d-" + std::to_string(::getpid()) + "._http._tcp.local.");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(resolved.host, std::string(host) + ".local.");
  const auto* port_bytes = reinterpret_cast<const unsigned char*>(&resolved.port_raw);
  EXPECT_EQ(port_bytes[0], 0x1f);  // 8080 in network byte order
  EXPECT_EQ(port_bytes[1], 0x90);
  EXPECT_EQ(resolved.txt, (std::vector<unsigned char>{8, 'm', 'a', 's', 't', 'e', 'r', ':', '1', 3,
                                                      'v', '=', '2'}));
  EXPECT_EQ(resolved.interface_index, b.interface_index);

  QueryReply answer;
  DNSServiceRef query = nullptr;
  ASSERT_EQ(
      DNSServiceQueryRecord(
          &query, 0, resolved.interface_index, resolved.host.c_str(), kDNSServiceType_A,
          kDNSServiceClass_IN,
          [](DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char* full,
             uint16_t type, uint16_t cls, uint16_t len, const void* data, uint32_t, void* ctx) {
            auto* a = static_cast<QueryReply*>(ctx);
            const auto* bytes = static_cast<const unsigned char*>(data);
            *a = {true, type, cls, std::vector<unsigned char>(bytes, bytes + len), full};
          },
          &answer),
      kDNSServiceErr_NoError);
  ASSERT_TRUE(pump(query, [&] { return answer.seen; }));
  EXPECT_EQ(answer.rrtype, kDNSServiceType_A);
  EXPECT_EQ(answer.rrclass, kDNSServiceClass_IN);
  EXPECT_EQ(answer.fullname, resolved.host);
  in_addr local{};
  ::inet_pton(AF_INET, std::getenv("ORV_ADDR_LOCAL") ? std::getenv("ORV_ADDR_LOCAL") : "198.18.0.1",
              &local);
  ASSERT_EQ(answer.rdata.size(), 4u);
  EXPECT_EQ(std::memcmp(answer.rdata.data(), &local, 4), 0);
  DNSServiceRefDeallocate(query);

  // The publisher leaves: a reply without the Add flag.
  publisher.stop();
  ASSERT_TRUE(pump(browse, [&] { return browsed.size() >= 2; }));
  EXPECT_FALSE(browsed[1].add);
  EXPECT_EQ(browsed[1].name, name);
  DNSServiceRefDeallocate(browse);
}

struct Registered {
  bool seen = false;
  DNSServiceErrorType error = 0;
  std::string name;
};

void record_registration(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType err, const char* n,
                         const char*, const char*, void* ctx) {
  *static_cast<Registered*>(ctx) = {true, err, n};
}

TEST(DnsSdDaemon, ConflictIsReportedOrRenamedByFlag) {
  ZC_REQUIRE_AVAHI();
  const std::string name = "zc-taken-" + std::to_string(::getpid());
  process holder(publish_args(name, "_http._tcp", 8095, {}, {}));
  ASSERT_TRUE(orv::testing::eventually([&] {
    return orv::testing::commandOutput("timeout 10 avahi-browse -p -t -k _http._tcp 2>/dev/null")
               .find(";" + name + ";") != std::string::npos;
  }));

  Registered strict;
  DNSServiceRef a = nullptr;
  ASSERT_EQ(
      DNSServiceRegister(&a, kDNSServiceFlagsNoAutoRename, 0, name.c_str(), "_http._tcp", nullptr,
                         nullptr, htons(8096), 0, nullptr, record_registration, &strict),
      kDNSServiceErr_NoError);
  ASSERT_TRUE(pump(a, [&] { return strict.seen; }));
  EXPECT_EQ(strict.error, kDNSServiceErr_NameConflict);
  DNSServiceRefDeallocate(a);

  Registered renamed;
  DNSServiceRef b = nullptr;
  ASSERT_EQ(DNSServiceRegister(&b, 0, 0, name.c_str(), "_http._tcp", nullptr, nullptr, htons(8097),
                               0, nullptr, record_registration, &renamed),
            kDNSServiceErr_NoError);
  ASSERT_TRUE(pump(b, [&] { return renamed.seen; }));
  EXPECT_EQ(renamed.error, kDNSServiceErr_NoError);
  EXPECT_NE(renamed.name, name);
  EXPECT_EQ(renamed.name.rfind(name, 0), 0u) << renamed.name;
  DNSServiceRefDeallocate(b);
}

TEST(DnsSdDaemon, ReconfirmIsUnsupported) {
  const unsigned char a[4] = {198, 18, 0, 1};
  EXPECT_EQ(DNSServiceReconfirmRecord(kDNSServiceFlagsForce, 0, "host.local.", 1, 1, 4, a),
            kDNSServiceErr_Unsupported);
}

}  // namespace

namespace {

struct Event {
  DNSServiceFlags flags = 0;
  DNSServiceErrorType error = 0;
  std::string name;
  bool has_address = false;
};

void record_browse(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err,
                   const char* n, const char*, const char*, void* ctx) {
  static_cast<std::vector<Event>*>(ctx)->push_back({flags, err, n, false});
}

void record_register(DNSServiceRef, DNSServiceFlags flags, DNSServiceErrorType err, const char* n,
                     const char*, const char*, void* ctx) {
  static_cast<std::vector<Event>*>(ctx)->push_back({flags, err, n, false});
}

void record_address(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err,
                    const char* n, const sockaddr* address, uint32_t, void* ctx) {
  static_cast<std::vector<Event>*>(ctx)->push_back({flags, err, n, address != nullptr});
}

bool has(const std::vector<Event>& events, const std::string& name, bool add, size_t from = 0) {
  for (size_t i = from; i < events.size(); ++i)
    if (events[i].error == kDNSServiceErr_NoError && events[i].name == name &&
        ((events[i].flags & kDNSServiceFlagsAdd) != 0) == add)
      return true;
  return false;
}

bool has_error(const std::vector<Event>& events, DNSServiceErrorType error, size_t from = 0) {
  for (size_t i = from; i < events.size(); ++i)
    if (events[i].error == error) return true;
  return false;
}

// Every reply queued so far, without waiting for more.
void drain(DNSServiceRef ref) {
  while (readable(ref, 0)) ASSERT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
}

TEST(DnsSdPeer, OperationsReportTheLossAndResumeWhenTheDaemonRestarts) {
  ZC_REQUIRE_AVAHI();
  orv::testing::private_avahi daemon(orv::testing::private_avahi::peer);
  ASSERT_TRUE(daemon.ready());
  daemon.use();
  const std::string subtype = "_zc" + std::to_string(::getpid());
  const std::string regtype = "_http._tcp," + subtype;

  std::vector<Event> browsed, registered, addresses;
  DNSServiceRef browse = nullptr;
  ASSERT_EQ(DNSServiceBrowse(&browse, 0, 0, regtype.c_str(), nullptr, record_browse, &browsed),
            kDNSServiceErr_NoError);
  const std::string own = "zc-own-" + std::to_string(::getpid());
  DNSServiceRef reg = nullptr;
  ASSERT_EQ(
      DNSServiceRegister(&reg, kDNSServiceFlagsNoAutoRename, 0, own.c_str(), regtype.c_str(),
                         nullptr, nullptr, htons(8099), 0, nullptr, record_register, &registered),
      kDNSServiceErr_NoError);
  ASSERT_TRUE(pump(reg, [&] { return has(registered, own, true); }));
  const std::string host = "zcprivate" + std::to_string(::getpid()) + ".local.";
  DNSServiceRef addr = nullptr;
  ASSERT_EQ(DNSServiceGetAddrInfo(&addr, 0, 0, kDNSServiceProtocol_IPv4, host.c_str(),
                                  record_address, &addresses),
            kDNSServiceErr_NoError);
  ASSERT_TRUE(pump(browse, [&] { return has(browsed, own, true); }));
  ASSERT_TRUE(pump(addr, [&] { return has(addresses, host, true); }));

  // The daemon goes away: what was found is reported gone, then one error.
  daemon.stop_daemon();
  ASSERT_TRUE(pump(browse, [&] { return has_error(browsed, kDNSServiceErr_ServiceNotRunning); }));
  EXPECT_TRUE(has(browsed, own, false));
  ASSERT_TRUE(pump(reg, [&] { return has_error(registered, kDNSServiceErr_ServiceNotRunning); }));
  ASSERT_TRUE(pump(addr, [&] { return has_error(addresses, kDNSServiceErr_ServiceNotRunning); }));
  EXPECT_TRUE(has(addresses, host, false));
  EXPECT_TRUE(addresses.back().error == kDNSServiceErr_ServiceNotRunning);
  // Then the operations stay quiet, and new ones are refused meanwhile.
  for (DNSServiceRef ref : {browse, reg, addr}) EXPECT_FALSE(readable(ref, 300));
  DNSServiceRef refused = nullptr;
  EXPECT_EQ(DNSServiceBrowse(&refused, 0, 0, "_http._tcp", nullptr, browse_cb, nullptr),
            kDNSServiceErr_ServiceNotRunning);
  EXPECT_EQ(refused, nullptr);

  // Back again: the registration is published again and the browse finds
  // it, and what is published afterwards, again.
  const size_t browsed_before = browsed.size(), registered_before = registered.size(),
               addresses_before = addresses.size();
  ASSERT_TRUE(daemon.start_daemon());
  ASSERT_TRUE(pump(reg, [&] { return has(registered, own, true, registered_before); }));
  ASSERT_TRUE(pump(browse, [&] { return has(browsed, own, true, browsed_before); }));
  const std::string later = "zc-later-" + std::to_string(::getpid());
  process publisher(daemon.with_bus(publish_args(later, "_http._tcp", 8100, {subtype}, {})));
  ASSERT_TRUE(pump(browse, [&] { return has(browsed, later, true); }));
  ASSERT_TRUE(pump(addr, [&] { return has(addresses, host, true, addresses_before); }));
  EXPECT_TRUE(addresses.back().has_address);
  EXPECT_NE(orv::testing::commandOutput(daemon.with_bus("timeout 10 avahi-browse -p -t " + subtype +
                                                        "._sub._http._tcp 2>/dev/null"))
                .find(";" + own + ";"),
            std::string::npos);

  publisher.stop();
  ASSERT_TRUE(pump(browse, [&] { return has(browsed, later, false); }));
  drain(browse);
  for (DNSServiceRef ref : {browse, reg, addr}) DNSServiceRefDeallocate(ref);
}

// A daemon that is alive but answers nothing (stopped, stuck, still
// starting): D-Bus alone would hold each new connection 25 s and then fail
// as if no daemon ran.
TEST(DnsSdPeer, ADaemonThatDoesNotAnswerTimesOutOnceAndServesOnceItAnswers) {
  ZC_REQUIRE_AVAHI();
  orv::testing::private_avahi daemon(orv::testing::private_avahi::peer);
  ASSERT_TRUE(daemon.ready());
  daemon.use();
  ASSERT_TRUE(daemon.pause());

  using clock = std::chrono::steady_clock;
  const auto seconds_since = [](clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock::now() - start).count();
  };
  const auto first = clock::now();
  auto start = first;
  DNSServiceRef ref = nullptr;
  EXPECT_EQ(kEveryOperation[0].call(&ref), kDNSServiceErr_Timeout);
  EXPECT_EQ(ref, nullptr);
  // Hang catcher: well under D-Bus's own 25 s.
  EXPECT_LT(seconds_since(start), 22);

  // That connection still waits for its answer: every new operation is
  // refused the same way without a wait of its own.
  start = clock::now();
  for (const CallCase& c : kEveryOperation) {
    EXPECT_EQ(c.call(&ref), kDNSServiceErr_Timeout) << c.label;
    EXPECT_EQ(ref, nullptr) << c.label;
  }
  EXPECT_LT(seconds_since(start), 5);

  // D-Bus gives up on that connection after its own 25 s; the daemon is
  // asked again meanwhile, so a caller that tries again is still refused
  // at once rather than held for another bound.
  std::this_thread::sleep_until(first + std::chrono::seconds(30));
  start = clock::now();
  EXPECT_EQ(kEveryOperation[0].call(&ref), kDNSServiceErr_Timeout);
  EXPECT_LT(seconds_since(start), 5);

  // Once it answers again, operations start.
  daemon.resume();
  EXPECT_TRUE(orv::testing::eventually([&] {
    if (DNSServiceBrowse(&ref, 0, 0, "_http._tcp", nullptr, browse_cb, nullptr) !=
        kDNSServiceErr_NoError)
      return false;
    DNSServiceRefDeallocate(ref);
    return true;
  }));
}

// Operations that run when the daemon stops answering: releasing them does
// not wait out D-Bus's 25 s each, and the daemon still gets the release
// (the registration is withdrawn) once it answers.
TEST(DnsSdPeer, ReleasesBesideADaemonThatStopsAnsweringAreBoundedAndCompleteLater) {
  ZC_REQUIRE_AVAHI();
  orv::testing::private_avahi daemon(orv::testing::private_avahi::peer);
  ASSERT_TRUE(daemon.ready());
  daemon.use();
  const std::string own = "zc-withdrawn-" + std::to_string(::getpid());
  std::vector<Event> registered, browsed;
  DNSServiceRef reg = nullptr;
  ASSERT_EQ(
      DNSServiceRegister(&reg, kDNSServiceFlagsNoAutoRename, 0, own.c_str(), "_http._tcp", nullptr,
                         nullptr, htons(8098), 0, nullptr, record_register, &registered),
      kDNSServiceErr_NoError);
  ASSERT_TRUE(pump(reg, [&] { return has(registered, own, true); }));
  DNSServiceRef browse = nullptr;
  ASSERT_EQ(DNSServiceBrowse(&browse, 0, 0, "_http._tcp", nullptr, record_browse, &browsed),
            kDNSServiceErr_NoError);
  ASSERT_TRUE(pump(browse, [&] { return has(browsed, own, true); }));
  const auto published = [&] {
    return orv::testing::commandOutput(
               daemon.with_bus("timeout 10 avahi-browse -p -t -k _http._tcp 2>/dev/null"))
               .find(";" + own + ";") != std::string::npos;
  };
  ASSERT_TRUE(published());

  ASSERT_TRUE(daemon.pause());
  const auto start = std::chrono::steady_clock::now();
  DNSServiceRefDeallocate(reg);
  DNSServiceRefDeallocate(browse);
  // Hang catcher: D-Bus alone holds each release 25 s.
  EXPECT_LT(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count(),
      15);

  daemon.resume();
  EXPECT_TRUE(orv::testing::eventually([&] { return !published(); }, std::chrono::seconds(40)));
}

TEST(DnsSdPrivateDaemon, BusLossEndsOperationsWithOneErrorReplyAndNoSpin) {
  ZC_REQUIRE_AVAHI();
  orv::testing::private_avahi daemon;
  ASSERT_TRUE(daemon.ready());
  std::vector<Event> browsed;
  DNSServiceRef browse = nullptr;
  ASSERT_EQ(DNSServiceBrowse(&browse, 0, 0, "_http._tcp", nullptr, record_browse, &browsed),
            kDNSServiceErr_NoError);

  daemon.stop_bus();
  ASSERT_TRUE(pump(browse, [&] { return has_error(browsed, kDNSServiceErr_ServiceNotRunning); }));
  // No second error, no spinning descriptor; processing answers at once.
  EXPECT_FALSE(readable(browse, 500));
  EXPECT_EQ(DNSServiceProcessResult(browse), kDNSServiceErr_ServiceNotRunning);
  DNSServiceRefDeallocate(browse);

  DNSServiceRef again = nullptr;
  EXPECT_EQ(DNSServiceBrowse(&again, 0, 0, "_http._tcp", nullptr, browse_cb, nullptr),
            kDNSServiceErr_ServiceNotRunning);
}

}  // namespace
