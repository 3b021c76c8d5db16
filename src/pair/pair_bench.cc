#include <benchmark/benchmark.h>

#include <string>

#include "pair/pair.h"

namespace quillora::pair {
namespace {

void BM_Verify1KiB(benchmark::State& state) {
  const std::string key(32, 'k');
  const std::string body(1024, 'b');
  const int64_t t = 1700000000000;
  const std::string time_header = std::to_string(t);
  const std::string sig = Sign(key, "POST", "/api/scan", t, body);
  const Time now = Time::FromUnixMillis(t);
  for (auto _ : state) {
    Result<int64_t> got = Verify(key, "POST", "/api/scan", time_header, sig, body, t - 1, now);
    if (!got.ok()) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Verify1KiB);

void BM_Derive(benchmark::State& state) {
  Result<PrivateKey> pc = NewKey();
  Result<PrivateKey> phone = NewKey();
  if (!pc.ok() || !phone.ok()) {
    state.SkipWithError("no key");
    return;
  }
  const std::string phone_key = PublicB64(*phone);
  const std::string pc_id = PCIDOf(PublicKeyBytes(*pc));
  const std::string phone_id = "0123456789abcdef0123456789abcdef";
  for (auto _ : state) {
    Result<std::string> key = Derive(*pc, phone_key, phone_id, pc_id);
    if (!key.ok()) state.SkipWithError("derive failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Derive);

void BM_DecodeKey(benchmark::State& state) {
  Result<PrivateKey> pc = NewKey();
  const std::string text = pc.ok() ? EncodeKey(*pc) : "";
  for (auto _ : state) {
    Result<PrivateKey> key = DecodeKey(text);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DecodeKey);

}  // namespace
}  // namespace quillora::pair
