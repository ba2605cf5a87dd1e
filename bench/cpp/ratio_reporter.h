#pragma once
// A console reporter that keeps each run's rate (items per second unless told
// otherwise) and prints, at the end, our rate beside the peer's of the same
// run as a ratio.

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
  // `counter` is the rate kept of each run (bytes_per_second for throughput).
  explicit RatioReporter(std::vector<Pair> pairs, const char* peer, const char* counter = "items_per_second")
      : pairs_(std::move(pairs)), peer_(peer), counter_(counter) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find(counter_);
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The rate of the run named `name`, or else of the first whose name starts
  // with it; 0 when there is none.
  double rate(const std::string& name) const {
    if (auto it = rates_.find(name); it != rates_.end()) return it->second;
    for (const auto& [run, value] : rates_) {
      if (run.rfind(name, 0) == 0) return value;
    }
    return 0;
  }

  void print_ratios() const {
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
  const char* counter_;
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
