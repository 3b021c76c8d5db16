#include <string>

#include <benchmark/benchmark.h>

#include "qr/qr.h"

namespace quillora::qr {
namespace {

// A pair link with a 40-character PC name of multi-byte characters, about
// 300 bytes: the picture the settings page asks for once a minute.
std::string PairLink() {
  std::string name;
  for (int i = 0; i < 20; ++i) name += "\xC3\xA9\xE6\x9D\xB1";  // é東, 40 characters
  return "https://quillora.example/pair#h=192.168.178.42:8790&c=Zm9vYmFyYmF6cXV4&f=q0OTkJlq1rOWvWP2"
         "x8Ck3fQ9aL0mZr7Tn5Ye1Uw&n=" + name + "&v=1&k=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdEfGhIjKlMnOp";
}

void BM_PairLinkPNG(benchmark::State& state) {
  const std::string link = PairLink();
  for (auto _ : state) {
    Result<std::string> png = EncodePNG(link, 320);
    if (!png.ok()) state.SkipWithError(png.status().message().c_str());
    benchmark::DoNotOptimize(png);
  }
  state.SetLabel(std::to_string(link.size()) + " bytes");
}
BENCHMARK(BM_PairLinkPNG)->Unit(benchmark::kMillisecond);

void BM_PairLinkMatrix(benchmark::State& state) {
  const std::string link = PairLink();
  for (auto _ : state) {
    Result<Matrix> m = EncodeMatrix(link);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_PairLinkMatrix)->Unit(benchmark::kMillisecond);

// The worst case: version 40.
void BM_LargestPNG(benchmark::State& state) {
  const std::string data(kMaxBytes, 'x');
  for (auto _ : state) {
    Result<std::string> png = EncodePNG(data, 320);
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_LargestPNG)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillora::qr
