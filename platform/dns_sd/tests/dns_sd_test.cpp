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
#include <vector>

namespace {

using zc_test::process;
using zc_test::publish_args;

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
  const auto deadline = std::chrono::steady_clock::now() + zc_test::kPatience;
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
  ASSERT_TRUE(zc_test::eventually([&] {
    return zc_test::run("timeout 10 avahi-browse -p -t -k _http._tcp 2>/dev/null")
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

struct LossLog {
  std::vector<DNSServiceErrorType> browse_errors;
  std::vector<DNSServiceErrorType> register_errors;
};

TEST(DnsSdPrivateDaemon, DaemonLossEndsOperationsWithOneErrorReplyAndNoSpin) {
  ZC_REQUIRE_AVAHI();
  zc_test::private_avahi daemon;
  ASSERT_TRUE(daemon.ready());

  LossLog log;
  DNSServiceRef browse = nullptr;
  ASSERT_EQ(DNSServiceBrowse(
                &browse, 0, 0, "_http._tcp", nullptr,
                [](DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType err, const char*,
                   const char*, const char*,
                   void* ctx) { static_cast<LossLog*>(ctx)->browse_errors.push_back(err); },
                &log),
            kDNSServiceErr_NoError);
  DNSServiceRef reg = nullptr;
  const std::string name = "zc-loss-" + std::to_string(::getpid());
  ASSERT_EQ(DNSServiceRegister(
                &reg, kDNSServiceFlagsNoAutoRename, 0, name.c_str(), "_http._tcp", nullptr, nullptr,
                htons(8099), 0, nullptr,
                [](DNSServiceRef, DNSServiceFlags, DNSServiceErrorType err, const char*,
                   const char*, const char*,
                   void* ctx) { static_cast<LossLog*>(ctx)->register_errors.push_back(err); },
                &log),
            kDNSServiceErr_NoError);
  ASSERT_TRUE(pump(reg, [&] { return !log.register_errors.empty(); }));
  EXPECT_EQ(log.register_errors[0], kDNSServiceErr_NoError);

  daemon.stop_daemon();

  ASSERT_TRUE(pump(reg, [&] { return log.register_errors.size() >= 2; }));
  EXPECT_EQ(log.register_errors.back(), kDNSServiceErr_ServiceNotRunning);
  ASSERT_TRUE(pump(browse, [&] {
    return !log.browse_errors.empty() && log.browse_errors.back() != kDNSServiceErr_NoError;
  }));
  EXPECT_EQ(log.browse_errors.back(), kDNSServiceErr_ServiceNotRunning);
  // After its one error reply an operation stays quiet and answers at once.
  for (DNSServiceRef ref : {browse, reg}) {
    EXPECT_FALSE(readable(ref, 300));
    EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_ServiceNotRunning);
  }
  DNSServiceRefDeallocate(browse);
  DNSServiceRefDeallocate(reg);

  // The bus is still there, the daemon is not: new operations are refused.
  DNSServiceRef again = nullptr;
  EXPECT_EQ(DNSServiceBrowse(&again, 0, 0, "_http._tcp", nullptr, browse_cb, nullptr),
            kDNSServiceErr_ServiceNotRunning);
}

}  // namespace
