// Times the system's typer. Run it with a window focused that takes the
// text (tests/e2e/typer_e2e.sh focuses a recorder).
//
//   typer_bench [CHARACTERS] [TEXT_OUT]
//   typer_bench --latency TIMES_FILE
//
// The first form types a long plan without a key delay, against the time
// its pauses alone take. CHARACTERS defaults to 8192, the largest text a
// scan may carry. With TEXT_OUT the typed text is written there, for
// comparing with what arrived.
//
// The second form, for each typing method, types a 13-digit EAN and then
// 4,096 characters, and reports the time from the call to the typer (where
// a scan's typing starts) to the first and to the last key event read by
// the window: TIMES_FILE is where xrecorder writes the time it read each
// key (xrecorder OUTPUT_FILE TIMES_FILE). Each is the median of 5 runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_plan.h"
#include "server/keys.h"
#include "sys/sys.h"
#include "typing_cases.h"

namespace {

using namespace quillora;

// On Linux the steady clock is CLOCK_MONOTONIC, the recorder's clock.
int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<int64_t> ReadTimes(const std::string& path) {
  std::vector<int64_t> times;
  std::ifstream in(path);
  for (long long t; in >> t;) times.push_back(t);
  return times;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Types `text` `runs` times by `method`; the median times to the first and
// the last key read, in ms. Characters here are one key event each.
bool TimeScans(const std::string& times_file, const std::string& text, sys::TypingMethod method, int runs,
               double* first_ms, double* last_ms) {
  std::vector<double> firsts, lasts;
  const std::vector<sys::Key> keys = server::KeysOf({{"text", text}});
  for (int i = 0; i < runs; ++i) {
    const size_t before = ReadTimes(times_file).size();
    const int64_t start = MonotonicNanos();
    const Status s = sys::NewTyper()->Type(keys, 0, method);
    if (!s.ok()) {
      std::fprintf(stderr, "typer_bench: %s\n", s.message().c_str());
      return false;
    }
    std::vector<int64_t> times = ReadTimes(times_file);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (times.size() < before + text.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      times = ReadTimes(times_file);
    }
    if (times.size() < before + text.size()) {
      std::fprintf(stderr, "typer_bench: %zu of %zu keys arrived\n", times.size() - before, text.size());
      return false;
    }
    firsts.push_back((times[before] - start) / 1e6);
    lasts.push_back((times[before + text.size() - 1] - start) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  *first_ms = Median(firsts);
  *last_ms = Median(lasts);
  return true;
}

int Latency(const std::string& times_file) {
  const struct {
    const char* name;
    std::string text;
  } scans[] = {{"13-digit EAN", "4006381333931"}, {"4,096 characters", e2e::BenchText(4096)}};
  for (const auto& scan : scans) {
    for (const sys::TypingMethod method : e2e::kTypingMethods) {
      double first = 0, last = 0;
      if (!TimeScans(times_file, scan.text, method, 5, &first, &last)) return 1;
      std::printf("%-17s %-19s first key %8.2f ms   last key %8.2f ms\n", scan.name, e2e::MethodName(method), first,
                  last);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--latency") return Latency(argv[2]);
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8192;
  const std::string text = e2e::BenchText(count);
  if (argc > 2) std::ofstream(argv[2], std::ios::binary | std::ios::trunc) << text;

  const std::vector<sys::Key> keys = server::KeysOf({{"text", text}});
  const auto typer = sys::NewTyper();
  const auto start = std::chrono::steady_clock::now();
  const Status s = typer->Type(keys, 0, sys::TypingMethod::kUnicode);
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  if (!s.ok()) {
    std::fprintf(stderr, "typer_bench: %s\n", s.message().c_str());
    return 1;
  }
  std::printf("%s\n", e2e::BenchReport(count, elapsed.count()).c_str());
  return 0;
}
