// The plan both typing benchmarks type, and how their result is reported.
#pragma once

#include <cstdio>
#include <string>

#include "sys/typing_plan.h"

namespace quillora::e2e {

// `count` ASCII characters: mostly lower case and digits, with capitals,
// blanks and punctuation, as scanned codes and addresses mix them.
inline std::string BenchText(size_t count) {
  static const std::string kSample = "The quick brown fox jumps over the lazy dog, 0123456789; ";
  std::string text;
  while (text.size() < count) text += kSample;
  text.resize(count);
  return text;
}

// The time the pauses alone take for `count` BMP characters without a key
// delay: one kAfterBatchMs pause per full batch.
inline double PauseFloorMs(size_t count) {
  const size_t batches = count * 2 / sys::kBatchEvents;
  return static_cast<double>(batches * sys::kAfterBatchMs);
}

inline std::string BenchReport(size_t count, double elapsed_ms) {
  const double floor = PauseFloorMs(count);
  char line[200];
  std::snprintf(line, sizeof line, "typed %zu characters in %.1f ms; the pauses alone take %.0f ms (%+.1f%%)", count,
                elapsed_ms, floor, floor > 0 ? (elapsed_ms / floor - 1) * 100 : 0.0);
  return line;
}

}  // namespace quillora::e2e
