// SAP intake over the tests' veth pair: bursts of distinct announcements sent
// from the peer namespace at a fixed rate, counted as Add messages of the
// plug-in's pipeline (receiver, listener, browser, messages), against a bare
// socket on the same group and port that only counts datagrams (the floor:
// what the kernel delivers). "taken" is the share of a burst of 20 000 that
// arrived; the figure is the highest rate taken without loss. Built in
// build/bench as sap_discovery/README.md shows (build/release has no
// benchmarks); run as root inside the local namespace, from the root:
//
//   ORV_TESTNET_ID=sap scripts/testnet up
//   ip netns exec sap_local env $(cat $(ORV_TESTNET_ID=sap scripts/testnet env))
//       build/bench/sap_discovery/bench/sap_intake_bench    (one line)
//   ORV_TESTNET_ID=sap scripts/testnet down
#include "DiscoverySap_plugin.h"
#include "sap/sap_browser.h"
#include "sap/sap_packet.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr const char* kGroup = "239.255.255.255";
// Not the SAP port: the benchmark stays out of the way of anything else.
constexpr int kPort = 19875;
constexpr int kBurst = 20000;

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// --- the sender, run in the peer namespace ---------------------------------

int send_burst(const char* source, int count, int rate, int first_id) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, kGroup, &to.sin_addr);
  std::vector<std::string> datagrams;
  datagrams.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int id = (first_id + i) % 65535 + 1;
    std::ostringstream sdp;
    sdp << "v=0\r\no=- " << id << " 1 IN IP4 " << source << "\r\ns=Intake " << first_id + i
        << "\r\nc=IN IP4 239.69.1." << (i % 250) + 1 << "/32\r\nt=0 0\r\n"
        << "m=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/8\r\na=ptime:1\r\n"
        << "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\na=mediaclk:direct=0\r\n";
    std::ostringstream out;
    out << sap::packet(static_cast<std::uint16_t>(id), source, "application/sdp", sdp.str());
    datagrams.push_back(out.str());
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    // Paced in steps of 1/rate: a steady stream, not one burst.
    const auto due = start + std::chrono::nanoseconds(1000000000LL * i / rate);
    while (std::chrono::steady_clock::now() < due) {
    }
    sendto(fd, datagrams[static_cast<std::size_t>(i)].data(),
           datagrams[static_cast<std::size_t>(i)].size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
  }
  close(fd);
  return 0;
}

std::string self_path() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Runs the sender in the peer namespace and waits for it.
bool run_sender(int count, int rate, int first_id) {
  const pid_t child = fork();
  if (child == 0) {
    const std::string self = self_path();
    const std::string c = std::to_string(count), r = std::to_string(rate),
                      f = std::to_string(first_id);
    execlp("ip", "ip", "netns", "exec", env("ORV_NETNS_PEER"), self.c_str(), "--send",
           env("ORV_ADDR_PEER"), c.c_str(), r.c_str(), f.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits until the count has stopped growing for a moment.
int settled(const std::atomic<int>& count) {
  int last = -1;
  while (count.load() != last) {
    last = count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return last;
}

std::atomic<int> g_adds{0};
void count_adds(void*, const char* text) {
  if (std::strncmp(text, R"({"Action":"Add")", 15) == 0) g_adds.fetch_add(1);
}

bool network_ready(benchmark::State& state) {
  if (env("ORV_NETNS_PEER") && env("ORV_ADDR_PEER") && env("ORV_ADDR_LOCAL")) return true;
  state.SkipWithError("the tests' network is not up (see the comment atop this file)");
  return false;
}

int g_next_id = 0;

void report(benchmark::State& state, long long sent, long long taken) {
  state.counters["rate"] = static_cast<double>(state.range(0));
  state.counters["taken"] = static_cast<double>(taken) / static_cast<double>(sent);
}

// Sends one burst at the case's rate and times it until count has settled;
// returns how many arrived.
int timed_burst(benchmark::State& state, const std::atomic<int>& count) {
  const auto start = std::chrono::steady_clock::now();
  run_sender(kBurst, static_cast<int>(state.range(0)), g_next_id);
  g_next_id += kBurst;
  const int got = settled(count);
  state.SetIterationTime(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return got;
}

void BM_PluginIntake(benchmark::State& state) {
  if (!network_ready(state)) return;
  // The console lines of every Add go nowhere while the burst runs.
  const int saved_stdout = dup(1);
  long long sent = 0, taken = 0;
  for (auto _ : state) {
    auto io = std::make_shared<boost::asio::io_context>();
    auto work = boost::asio::make_work_guard(*io);
    std::thread thread([io] { io->run(); });
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    {
      auto browser = std::make_shared<sap::service_browser>(io, env("ORV_ADDR_LOCAL"), kGroup,
                                                            kPort, 30000, false);
      DiscoverySap discovery(R"({"StartId": 0})");
      discovery.registerCallback(nullptr, &count_adds);
      discovery.attach(browser);
      C_.store(&discovery);
      g_adds = 0;
      const int got = timed_burst(state, g_adds);
      sent += kBurst;
      taken += got;
      C_.store(nullptr);
      browser->stop();
      discovery.stop();
    }
    std::fflush(stdout);
    dup2(saved_stdout, 1);
    work.reset();
    io->stop();
    thread.join();
  }
  close(saved_stdout);
  report(state, sent, taken);
}

void BM_BareSocket(benchmark::State& state) {
  if (!network_ready(state)) return;
  long long sent = 0, taken = 0;
  for (auto _ : state) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The same receive buffer as the plug-in's sockets get.
    const int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ip_mreq join{};
    inet_pton(AF_INET, kGroup, &join.imr_multiaddr);
    inet_pton(AF_INET, env("ORV_ADDR_LOCAL"), &join.imr_interface);
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPort);
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    timeval wait{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::atomic<int> count{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      char buffer[1024];
      while (!stop) {
        if (recv(fd, buffer, sizeof buffer, 0) >= 0) count.fetch_add(1);
      }
    });
    const int got = timed_burst(state, count);
    stop = true;
    reader.join();
    close(fd);
    sent += kBurst;
    taken += got;
  }
  report(state, sent, taken);
}

void rates(benchmark::internal::Benchmark* b) {
  for (int rate : {10000, 20000, 40000, 60000, 80000, 100000, 150000, 200000}) b->Arg(rate);
  b->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BareSocket)->Apply(rates);
BENCHMARK(BM_PluginIntake)->Apply(rates);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--send") == 0) {
    return send_burst(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
