#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "format/format.h"

namespace quillora::format {
namespace {

// The largest plan a phone may send: 32 steps, 8192 bytes of text mixing
// ASCII, two-, three- and four-byte characters, a few controls and blanks.
std::vector<Step> LargestSteps() {
  const std::string unit = "AB-12 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA6\x01";  // 16 bytes
  std::vector<Step> steps;
  for (int i = 0; i < 16; ++i) {
    std::string text;
    while (text.size() < 512) text += unit;
    steps.push_back(Step{"text", text});
    steps.push_back(Step{i % 2 ? "tab" : "enter", ""});
  }
  return steps;
}

void BM_PlanAndPreview(benchmark::State& state) {
  const std::vector<Step> steps = LargestSteps();
  if (!Validate("", steps).ok()) state.SkipWithError("input over the limits");
  for (auto _ : state) {
    std::vector<Step> plan = Plan("", steps);
    std::string preview = Preview(plan);
    benchmark::DoNotOptimize(plan);
    benchmark::DoNotOptimize(preview);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMaxTextBytes));
}
BENCHMARK(BM_PlanAndPreview);

void BM_Validate(benchmark::State& state) {
  const std::vector<Step> steps = LargestSteps();
  const std::string code(kMaxCodeBytes, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(Validate(code, steps));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(kMaxTextBytes + kMaxCodeBytes));
}
BENCHMARK(BM_Validate);

void BM_CleanLargestCode(benchmark::State& state) {
  std::string code = "  ";
  while (code.size() < kMaxCodeBytes - 2) code += "AB-12 \xC3\xA9\x01";
  code.resize(kMaxCodeBytes - 2);
  code += "\t\n";
  for (auto _ : state) benchmark::DoNotOptimize(Clean(code));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(code.size()));
}
BENCHMARK(BM_CleanLargestCode);

}  // namespace
}  // namespace quillora::format
