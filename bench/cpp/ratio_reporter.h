#pragma once
// A console reporter that keeps each run's items per second and prints, at
// the end, our rate beside the peer's of the same run as a ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace velmor::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // (what, our benchmark's name prefix, the peer's name prefix)
  using Pair = std::tuple<const char*, const char*, const char*>;
  explicit RatioReporter(std::vector<Pair> pairs, const char* peer) : pairs_(std::move(pairs)), peer_(peer) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    auto rate = [&](const std::string& prefix) -> double {
      for (const auto& [name, value] : rates_) {
        if (name.rfind(prefix, 0) == 0) return value;
      }
      return 0;
    };
    for (const auto& [what, ours, theirs] : pairs_) {
      const double a = rate(ours);
      const double b = rate(theirs);
      if (a > 0 && b > 0) {
        std::printf("%-32s velmor %12.0f/s  %s %12.0f/s  ratio %.3f\n", what, a, peer_, b, a / b);
      }
    }
  }

 private:
  std::vector<Pair> pairs_;
  const char* peer_;
  std::map<std::string, double> rates_;
};

inline int run_with_ratios(int argc, char** argv, std::vector<RatioReporter::Pair> pairs, const char* peer) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs), peer);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace velmor::bench
