// The engine server's whole-state request against its placeholder page, on
// the same server in the same run: POST /get (credential, JSON request, the
// state with the installed plug-ins' versions) and GET / (a fixed page).
// Each request is a new loopback connection from a plain blocking client.
// The per-user plug-in folder holds copies of our two plug-ins.
#include "QuorvexEngine.h"
#include "orv/testing/files.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

int port = 0;

// One exchange; the whole answer, read until the server closes.
std::string exchange(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
    throw std::runtime_error("cannot connect");
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("cannot send");
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[16384];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (answer.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error("not answered");
  return answer;
}

void run(benchmark::State& state, const std::string& request) {
  std::size_t bytes = 0;
  for (auto _ : state) bytes += exchange(request).size();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_PageGet(benchmark::State& state) { run(state, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"); }
BENCHMARK(BM_PageGet)->UseRealTime();

void BM_StateGet(benchmark::State& state) {
  run(state,
      "POST /get HTTP/1.1\r\nHost: x\r\nAuthorization: Basic a2lsbjpkcm9w\r\n"
      "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"Path\": \"$\"}");
}
BENCHMARK(BM_StateGet)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // With --benchmark_repetitions the medians are compared.
    const auto time = [this](const std::string& name) {
      const auto median = times_.find(name + "_median");
      if (median != times_.end()) return median->second;
      const auto single = times_.find(name);
      return single != times_.end() ? single->second : 0.0;
    };
    const double floor = time("BM_PageGet/real_time");
    const double spent = time("BM_StateGet/real_time");
    if (floor > 0 && spent > 0)
      std::printf("POST /get / GET / (real time): %.2f (goal: at most 3)\n", spent / floor);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // First: --help ends the program here, before there is a folder to leave.
  benchmark::Initialize(&argc, argv);
  // The engine finds the plug-ins in a throw-away HOME's plug-in folder.
  const orv::testing::TempHome home("engine_bench_");
  const fs::path folder =
      home.path() / "Library/Application Support/Brindle Technologies/orvane/plugins";
  fs::create_directories(folder);
  for (const char* name : {"libkeyStrand.dylib", "libheraldscan.dylib"})
    fs::copy_file(fs::path(ORV_BUNDLE_PLUGINS) / name, folder / name);
  ::setenv("ORV_ENGINE_PORT", "0", 1);
  ::setenv("ORV_ENGINE_ANNOUNCE", "0", 1);

  int status = 1;
  if (QXEN_Initialize(-1, nullptr, QXEN_FLAG_RUN) == 0) {
    char* info = nullptr;
    if (QXEN_Get("@server_info", &info, nullptr) == 0) {
      const char* at = std::strstr(info, "\"port\":");
      port = at ? std::atoi(at + 7) : 0;
      QXEN_ReleaseJsonString(info);
    }
    if (port > 0) {
      RatioReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      benchmark::Shutdown();
      status = 0;
    }
    QXEN_Uninitialize();
  }
  return status;
}
