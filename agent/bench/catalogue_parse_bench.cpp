// The plug-in catalogue parse against a plain RapidJSON parse of the same
// bytes, both timed in every iteration, on two shapes of a 4 MB catalogue:
// many plug-ins with two pictures each, and a few plug-ins with long texts.
// The counter plain_over_ours is the plain parse's time over ours (1: no
// cost beyond parsing; the goal is at least 0.3).
//
// Built in build/bench as agent/README.md shows; from the root:
//
//   build/bench/agent/bench/catalogue_parse_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true   (one command line)
#include "PluginCatalogue.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

std::string plugin(int i, const std::string& description) {
  const std::string name = "libplugin" + std::to_string(i) + ".dylib";
  return R"({"Name":")" + name + R"(","URL":"updates.example.com/plugins/2.0/","Description":")" +
         description + R"(","Contact":"support@example.com","Certification":"release",)" +
         R"("Major":2,"Minor":)" + std::to_string(i % 10) + R"(,"MacOS":")" + name + R"("})";
}

std::string picture(int plugin, int i) {
  const std::string name = "libplugin" + std::to_string(plugin) + ".dylib";
  const std::string product = "Model " + std::to_string(plugin) + "-" + std::to_string(i);
  return R"({"Proxy":")" + name + R"(","Vendor":"Keystrand","Product":")" + product +
         R"(","PNG_URL":"updates.example.com/pictures/)" + std::to_string(plugin) + "_" +
         std::to_string(i) + R"(.png","ICNS_URL":"updates.example.com/pictures/)" +
         std::to_string(plugin) + "_" + std::to_string(i) + R"(.icns"})";
}

// 6,400 plug-ins and 12,800 pictures, listed after all the plug-ins.
std::string manyPlugins() {
  std::string plugins, pictures;
  const std::string description(150, 'd');
  for (int i = 0; i < 6400; ++i) {
    plugins += (i ? "," : "") + plugin(i, description);
    for (int j = 0; j < 2; ++j) pictures += (pictures.empty() ? "" : ",") + picture(i, j);
  }
  return R"({"Plugins":[)" + plugins + R"(],"Images":[)" + pictures + "]}";
}

// 8 plug-ins with descriptions of half a megabyte and a few pictures.
std::string longTexts() {
  std::string plugins, pictures;
  std::string description;
  while (description.size() < 500000) description += "A long description of the plug-in. ";
  for (int i = 0; i < 8; ++i) {
    plugins += (i ? "," : "") + plugin(i, description);
    for (int j = 0; j < 4; ++j) pictures += (pictures.empty() ? "" : ",") + picture(i, j);
  }
  return R"({"Plugins":[)" + plugins + R"(],"Images":[)" + pictures + "]}";
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Each iteration parses the text both ways; the iteration's time is ours.
void parseBoth(benchmark::State& state, const std::string& text) {
  double plain = 0;
  double ours = 0;
  std::size_t plugins = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      rapidjson::Document document;
      document.Parse(text.data(), text.size());
      if (document.HasParseError()) state.SkipWithError("not JSON");
      benchmark::DoNotOptimize(document);
    }
    plain += seconds(std::chrono::steady_clock::now() - start);
    start = std::chrono::steady_clock::now();
    std::vector<orv::CataloguePlugin> records;
    if (!orv::parseCatalogue(text, records)) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(records);
    const double took = seconds(std::chrono::steady_clock::now() - start);
    ours += took;
    plugins = records.size();
    state.SetIterationTime(took);
  }
  state.counters["plain_over_ours"] = ours > 0 ? plain / ours : 0;
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["plugins"] = static_cast<double>(plugins);
}

void BM_ManyPlugins(benchmark::State& state) {
  static const std::string text = manyPlugins();
  parseBoth(state, text);
}
BENCHMARK(BM_ManyPlugins)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FewPluginsLongTexts(benchmark::State& state) {
  static const std::string text = longTexts();
  parseBoth(state, text);
}
BENCHMARK(BM_FewPluginsLongTexts)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
