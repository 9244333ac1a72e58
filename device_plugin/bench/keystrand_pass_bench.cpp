// A refresh pass of the largest model's pages, with and without a change on
// the device, against its two bare page reads measured in the same run; and
// the memory that 500 live proxies take.
//
//   build/release/device_plugin/bench/keystrand_pass_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//   (one command line)
#include "DeviceSimulator.h"
#include "RavennaDeviceProxy.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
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

std::unique_ptr<RavennaDeviceProxy> makeProxy(unsigned int id) {
  return std::make_unique<RavennaDeviceProxy>(Keystrand::configList.at(0), id, "127.0.0.1",
                                              device().port());
}

// The floor: the two page fetches a pass needs, as bare answer heads.
void BM_PageFetches(benchmark::State& state) {
  std::string config;
  std::string statistics;
  for (auto _ : state) {
    RavennaDeviceConfiguration::fetchDevicePageHead("127.0.0.1", device().port(), "/config.htm",
                                                    config);
    RavennaDeviceConfiguration::fetchDevicePageHead("127.0.0.1", device().port(), "/statistic.htm",
                                                    statistics);
    benchmark::DoNotOptimize(statistics);
  }
}
BENCHMARK(BM_PageFetches)->UseRealTime();

// The same two fetches, each parsed into its parameter map.
void BM_PageReads(benchmark::State& state) {
  ParameterMap config;
  ParameterMap statistics;
  for (auto _ : state) {
    RavennaDeviceConfiguration::fetchDeviceConfiguration("127.0.0.1", device().port(), config);
    RavennaDeviceConfiguration::fetchDeviceStatistics("127.0.0.1", device().port(), statistics);
    benchmark::DoNotOptimize(statistics);
  }
}
BENCHMARK(BM_PageReads)->UseRealTime();

void BM_PassWithoutChange(benchmark::State& state) {
  RavennaDeviceProxy::SSetRefreshInterval(std::chrono::hours(1));
  const auto proxy = makeProxy(1);
  for (auto _ : state) proxy->runRefreshPass();
}
BENCHMARK(BM_PassWithoutChange)->UseRealTime();

// Every pass finds the PTP clock in another state: a new document, a change
// list, and an engine callback that copies the text.
void BM_PassWithChange(benchmark::State& state) {
  RavennaDeviceProxy::SSetRefreshInterval(std::chrono::hours(1));
  const auto proxy = makeProxy(1);
  std::string received;
  proxy->deviceDataChanged().connect([&](const std::string& text) { received = text; });
  bool faulty = false;
  for (auto _ : state) {
    faulty = !faulty;
    device().setValue("/statistic.htm", "STATISTIC_PARAM_PTP_CLOCK_STATUS", faulty ? "1" : "6");
    proxy->runRefreshPass();
  }
  if (received.empty()) state.SkipWithError("no change list");
}
BENCHMARK(BM_PassWithChange)->UseRealTime();

// Every pass finds another PTP jitter: a new document that the engine is
// not told about (no change list), the I/O group kept as it was.
void BM_PassWithJitterChange(benchmark::State& state) {
  RavennaDeviceProxy::SSetRefreshInterval(std::chrono::hours(1));
  const auto proxy = makeProxy(1);
  int jitter = 0;
  for (auto _ : state) {
    device().setValue("/statistic.htm", "STATISTIC_PARAM_PTP_CLOCK_DRIFT",
                      std::to_string(++jitter % 100));
    proxy->runRefreshPass();
  }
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
    for (unsigned int id = 0; id < kProxies; ++id) proxies.push_back(makeProxy(id));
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
      const double floor = time("BM_PageFetches/real_time");
      if (floor <= 0) continue;
      for (const char* run : {"BM_PageReads", "BM_PassWithoutChange", "BM_PassWithJitterChange",
                              "BM_PassWithChange"}) {
        const double spent = time(std::string(run) + "/real_time");
        if (spent > 0)
          std::printf("%s / BM_PageFetches (%s time): %.2f\n", run, kind, spent / floor);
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
  // The plug-in log goes to a throw-away HOME.
  std::string home = (std::filesystem::temp_directory_path() / "keystrand_bench_XXXXXX").string();
  if (!mkdtemp(home.data())) return 1;
  std::filesystem::create_directories(std::filesystem::path(home) / "Library" / "Logs");
  setenv("HOME", home.c_str(), 1);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
