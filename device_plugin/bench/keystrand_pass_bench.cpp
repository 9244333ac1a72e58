// A refresh pass of the largest model's pages, with and without a change on
// the device, against a bare floor measured in the same run: a plain
// blocking-socket client fetching the same two pages from a minimal server
// that answers with the bytes the device simulator sends. The plug-in's
// page fetches and passes talk to that minimal server too, so each ratio is
// the plug-in's side of the exchange against the least a client can do.
// Also the memory that 500 live proxies take.
//
// Built in build/bench as device_plugin/README.md shows; from the root:
//
//   build/bench/device_plugin/bench/keystrand_pass_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//   (one command line)
#include "DeviceSimulator.h"
#include "RavennaDeviceProxy.h"
#include "orv/testing/files.h"
#include "orv/testing/loopback_listener.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Keystrand::ParameterMap;
using Keystrand::RavennaDeviceConfiguration;
using Keystrand::RavennaDeviceProxy;

// ZANDREL.16: 256 channels each way, every slot listed.
devsim::DeviceSimulator& device() {
  static devsim::DeviceSimulator simulator(devsim::Scenario::shipped("zandrel16.scn"));
  return simulator;
}

// A blocking connection to a loopback port.
int loopbackConnection(unsigned short port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("connect");
  }
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("send");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The plug-in's request head, byte for byte.
std::string requestFor(const std::string& page, unsigned short port) {
  return "GET " + page + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: text/*,*/*\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The floor's client: one blocking connection; sends the request, reads
// until the header block is complete, keeps it, closes.
void bareFetch(unsigned short port, const std::string& request, std::string& head) {
  // Only the benchmark's thread fetches. Not thread_local: static TLS of
  // this size would sit on every thread's stack, the 500 proxies' too.
  static char buffer[256 * 1024];
  const int fd = loopbackConnection(port);
  sendAll(fd, request);
  std::size_t size = 0;
  std::size_t end = std::string_view::npos;
  while (end == std::string_view::npos && size < sizeof buffer) {
    const ssize_t got = recv(fd, buffer + size, sizeof buffer - size, 0);
    if (got <= 0) break;
    const std::size_t from = size < 3 ? 0 : size - 3;
    size += static_cast<std::size_t>(got);
    end = std::string_view(buffer + from, size - from).find("\r\n\r\n");
    if (end != std::string_view::npos) end += from + 4;
  }
  close(fd);
  if (end == std::string_view::npos || std::strncmp(buffer, "HTTP/1.1 200 ", 13) != 0)
    throw std::runtime_error("bare fetch failed");
  head.assign(buffer, end);
}

// A whole answer as it arrives, up to the server's close.
std::string wholeAnswer(unsigned short port, const std::string& page) {
  const int fd = loopbackConnection(port);
  sendAll(fd, requestFor(page, port));
  std::string answer;
  char chunk[16384];
  for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, 0)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(got));
  close(fd);
  return answer;
}

// The floor's server: one thread, blocking sockets; reads a request head,
// answers with the bytes stored for its page, closes.
class BareServer {
 public:
  BareServer() : listener_(64) {
    thread_ = std::thread([this] { serve(); });
  }
  ~BareServer() {
    stopping_ = true;
    listener_.shutdown();
    thread_.join();
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

  unsigned short port() const { return listener_.port(); }

  void setAnswer(const std::string& page, std::shared_ptr<const std::string> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[page] = std::move(bytes);
  }

 private:
  void serve() {
    std::string request;
    char chunk[4096];
    while (!stopping_) {
      const int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      request.clear();
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.append(chunk, static_cast<std::size_t>(got));
      }
      const auto pathStart = request.find(' ') + 1;
      const std::string page = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
      std::shared_ptr<const std::string> answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = answers_.find(page);
        if (it != answers_.end()) answer = it->second;
      }
      try {
        sendAll(fd, answer ? *answer : std::string("HTTP/1.1 404 Not Found\r\n\r\n"));
      } catch (const std::exception&) {
        // The client went away; the next one is served as usual.
      }
      close(fd);
    }
  }

  orv::testing::LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> answers_;
  std::thread thread_;
};

// The device simulator's answer to `page` once `name` is set to `value`.
std::shared_ptr<const std::string> answerWith(const std::string& page, const std::string& name,
                                              const std::string& value) {
  device().setValue(page, name, value);
  return std::make_shared<const std::string>(wholeAnswer(device().port(), page));
}

// Serves the simulator's answers to the two pages of a pass, byte for byte.
BareServer& bareDevice() {
  static BareServer server;
  static const bool filled = [] {
    for (const char* page : {"/config.htm", "/statistic.htm"}) {
      server.setAnswer(page,
                       std::make_shared<const std::string>(wholeAnswer(device().port(), page)));
    }
    return true;
  }();
  (void)filled;
  return server;
}

std::unique_ptr<RavennaDeviceProxy> makeProxy(unsigned int id, unsigned short port) {
  return std::make_unique<RavennaDeviceProxy>(Keystrand::configList.at(0), id, "127.0.0.1", port);
}

// The floor: the two pages of a pass as bare answer heads, fetched by the
// plainest client from the plainest server.
void BM_BareFloor(benchmark::State& state) {
  const unsigned short port = bareDevice().port();
  const std::string configRequest = requestFor("/config.htm", port);
  const std::string statisticsRequest = requestFor("/statistic.htm", port);
  std::string config;
  std::string statistics;
  for (auto _ : state) {
    bareFetch(port, configRequest, config);
    bareFetch(port, statisticsRequest, statistics);
    benchmark::DoNotOptimize(statistics);
  }
}
BENCHMARK(BM_BareFloor)->UseRealTime();

// The same two fetches through the plug-in's transport, as answer heads.
void BM_PageFetches(benchmark::State& state) {
  const unsigned short port = bareDevice().port();
  std::string config;
  std::string statistics;
  for (auto _ : state) {
    RavennaDeviceConfiguration::fetchDevicePageHead("127.0.0.1", port, "/config.htm", config);
    RavennaDeviceConfiguration::fetchDevicePageHead("127.0.0.1", port, "/statistic.htm",
                                                    statistics);
    benchmark::DoNotOptimize(statistics);
  }
}
BENCHMARK(BM_PageFetches)->UseRealTime();

// The same two fetches, each parsed into its parameter map.
void BM_PageReads(benchmark::State& state) {
  const unsigned short port = bareDevice().port();
  ParameterMap config;
  ParameterMap statistics;
  for (auto _ : state) {
    RavennaDeviceConfiguration::fetchDeviceConfiguration("127.0.0.1", port, config);
    RavennaDeviceConfiguration::fetchDeviceStatistics("127.0.0.1", port, statistics);
    benchmark::DoNotOptimize(statistics);
  }
}
BENCHMARK(BM_PageReads)->UseRealTime();

void BM_PassWithoutChange(benchmark::State& state) {
  RavennaDeviceProxy::SSetRefreshInterval(std::chrono::hours(1));
  const auto proxy = makeProxy(1, bareDevice().port());
  for (auto _ : state) proxy->runRefreshPass();
}
BENCHMARK(BM_PassWithoutChange)->UseRealTime();

// Every pass finds the PTP clock in another state: a new document, a change
// list, and an engine callback that copies the text.
void BM_PassWithChange(benchmark::State& state) {
  RavennaDeviceProxy::SSetRefreshInterval(std::chrono::hours(1));
  BareServer& server = bareDevice();
  const std::string page = "/statistic.htm";
  const std::string name = "STATISTIC_PARAM_PTP_CLOCK_STATUS";
  const std::string usual = device().value(page, name).value_or("");
  const auto faulty = answerWith(page, name, "1");
  const auto locked = answerWith(page, name, "6");
  const auto restored = answerWith(page, name, usual);
  const auto proxy = makeProxy(1, server.port());
  std::string received;
  proxy->deviceDataChanged().connect([&](const std::string& text) { received = text; });
  bool isFaulty = false;
  for (auto _ : state) {
    isFaulty = !isFaulty;
    server.setAnswer(page, isFaulty ? faulty : locked);
    proxy->runRefreshPass();
  }
  server.setAnswer(page, restored);
  if (received.empty()) state.SkipWithError("no change list");
}
BENCHMARK(BM_PassWithChange)->UseRealTime();

// Every pass finds another PTP jitter: a new document that the engine is
// not told about (no change list), the I/O group kept as it was.
void BM_PassWithJitterChange(benchmark::State& state) {
  RavennaDeviceProxy::SSetRefreshInterval(std::chrono::hours(1));
  BareServer& server = bareDevice();
  const std::string page = "/statistic.htm";
  const std::string name = "STATISTIC_PARAM_PTP_CLOCK_DRIFT";
  const std::string usual = device().value(page, name).value_or("");
  std::vector<std::shared_ptr<const std::string>> jitters;
  for (int jitter = 0; jitter < 100; ++jitter)
    jitters.push_back(answerWith(page, name, std::to_string(jitter)));
  const auto restored = answerWith(page, name, usual);
  const auto proxy = makeProxy(1, server.port());
  std::size_t jitter = 0;
  for (auto _ : state) {
    server.setAnswer(page, jitters[++jitter % jitters.size()]);
    proxy->runRefreshPass();
  }
  server.setAnswer(page, restored);
}
BENCHMARK(BM_PassWithJitterChange)->UseRealTime();

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// 500 proxies whose refresh threads each run passes (every 2 s plus the
// pass, so that the passes of all of them, one at a time, fit), as a large
// installation has them.
void BM_MemoryOf500Proxies(benchmark::State& state) {
  constexpr unsigned int kProxies = 500;
  for (auto _ : state) {
    RavennaDeviceProxy::SSetRefreshInterval(std::chrono::seconds(2));
    const std::size_t before = residentBytes();
    std::vector<std::unique_ptr<RavennaDeviceProxy>> proxies;
    for (unsigned int id = 0; id < kProxies; ++id)
      proxies.push_back(makeProxy(id, device().port()));
    // Give every thread several passes.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const std::size_t after = residentBytes();
    state.counters["MB_per_proxy"] =
        static_cast<double>(after - before) / kProxies / (1024.0 * 1024.0);
    proxies.clear();
    RavennaDeviceProxy::SSetRefreshInterval(std::chrono::hours(1));
  }
}
BENCHMARK(BM_MemoryOf500Proxies)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Collects each run's time per iteration, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      cpuTimes_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // With --benchmark_repetitions the medians are compared.
    for (const auto* table : {&times_, &cpuTimes_}) {
      const auto time = [table](const std::string& name) {
        const auto median = table->find(name + "_median");
        if (median != table->end()) return median->second;
        const auto single = table->find(name);
        return single != table->end() ? single->second : 0.0;
      };
      const char* kind = table == &times_ ? "real" : "cpu";
      const double floor = time("BM_BareFloor/real_time");
      if (floor <= 0) continue;
      for (const char* run : {"BM_PageFetches", "BM_PageReads", "BM_PassWithoutChange",
                              "BM_PassWithJitterChange", "BM_PassWithChange"}) {
        const double spent = time(std::string(run) + "/real_time");
        if (spent > 0) std::printf("%s / BM_BareFloor (%s time): %.2f\n", run, kind, spent / floor);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
  // The benchmark thread's own time: the client's side of each exchange,
  // steadier than wall time on a busy machine.
  std::map<std::string, double> cpuTimes_;
};

}  // namespace

int main(int argc, char** argv) {
  // First: --help ends the program here, before there is a folder to leave.
  benchmark::Initialize(&argc, argv);
  // The plug-in log goes to a throw-away HOME.
  const orv::testing::TempHome home("keystrand_bench_");
  std::filesystem::create_directories(home.path() / "Library" / "Logs");

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
