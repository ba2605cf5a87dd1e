// Reading command texts into Command records: the text parse, the envelope
// and the kind reader together, as every Handle.execute call pays them
// (dispatch not included).

#include <benchmark/benchmark.h>

#include <string>

#include "executor/command/intake.h"

namespace {

// The text command_read_bench.py measures json.loads on.
constexpr const char* kKvPutText =
    R"({"type":"kv_put","branch":"main","space":"default","key":"dXNlcjowMDAwMTIzNA==","value":"eyJuYW1lIjoiQWRhIExvdmVsYWNlIiwiYWdlIjozNn0="})";

void BM_DeserializeKvPut(benchmark::State& state) {
  for (auto _ : state) {
    auto command = velmor::executor::deserialize_command(kKvPutText);
    if (!command) state.SkipWithError(command.error().c_str());
    benchmark::DoNotOptimize(command);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeserializeKvPut);

void BM_DeserializeKvPutArrayForm(benchmark::State& state) {
  const std::string text =
      R"(["kv_put","main","default","dXNlcjowMDAwMTIzNA==","eyJuYW1lIjoiQWRhIExvdmVsYWNlIiwiYWdlIjozNn0="])";
  for (auto _ : state) {
    auto command = velmor::executor::deserialize_command(text);
    if (!command) state.SkipWithError(command.error().c_str());
    benchmark::DoNotOptimize(command);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeserializeKvPutArrayForm);

// A batch of N entries, to show the per-entry cost of nested records.
void BM_DeserializeKvBatchPut(benchmark::State& state) {
  std::string text = R"({"type":"kv_batch_put","entries":[)";
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (i) text += ',';
    text += R"({"key":"a2V5LTAwMDE=","value":"dmFsdWUtMDAwMQ=="})";
  }
  text += "]}";
  for (auto _ : state) {
    auto command = velmor::executor::deserialize_command(text);
    if (!command) state.SkipWithError(command.error().c_str());
    benchmark::DoNotOptimize(command);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DeserializeKvBatchPut)->Arg(100)->Arg(1000);

// A refused command: the message is built on this path only.
void BM_DeserializeUnknownField(benchmark::State& state) {
  constexpr const char* text = R"({"type":"kv_get","key":"YWJj","limit":5})";
  for (auto _ : state) {
    auto command = velmor::executor::deserialize_command(text);
    benchmark::DoNotOptimize(command);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeserializeUnknownField);

}  // namespace

BENCHMARK_MAIN();
