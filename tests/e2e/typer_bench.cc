// Times the system's typer on a long plan without a key delay, against the
// time its pauses alone take. Run it with a window focused that takes the
// text (tests/e2e/typer_e2e.sh focuses a recorder).
//
//   typer_bench [CHARACTERS] [TEXT_OUT]
//
// CHARACTERS defaults to 8192, the largest text a scan may carry. With
// TEXT_OUT the typed text is written there, for comparing with what arrived.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_plan.h"
#include "server/keys.h"
#include "sys/sys.h"

int main(int argc, char** argv) {
  using namespace quillora;
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8192;
  const std::string text = e2e::BenchText(count);
  if (argc > 2) std::ofstream(argv[2], std::ios::binary | std::ios::trunc) << text;

  const std::vector<sys::Key> keys = server::KeysOf({{"text", text}});
  const auto typer = sys::NewTyper();
  const auto start = std::chrono::steady_clock::now();
  const Status s = typer->Type(keys, 0);
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  if (!s.ok()) {
    std::fprintf(stderr, "typer_bench: %s\n", s.message().c_str());
    return 1;
  }
  std::printf("%s\n", e2e::BenchReport(count, elapsed.count()).c_str());
  return 0;
}
