// Helpers shared by the tests: a temporary folder that removes itself,
// small file helpers, and the rule for skipping. Test code only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/random.h"

namespace quillora::testing {

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("quillora-test-" + RandomHex(8))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Whether skipping is refused: scripts/test.sh sets QUILLORA_NO_SKIP=1, since
// a skipped test passes the run with nothing checked.
inline bool NoSkip() {
  const char* v = std::getenv("QUILLORA_NO_SKIP");
  return v != nullptr && std::string(v) == "1";
}

// Skips the current test for a state of this machine that the test must
// leave alone (an installed copy's start entry, a running copy), or fails it
// where skipping is refused. Missing tools are never a reason to skip: a
// test that needs one fails without it.
// A statement of its own: write it inside braces.
#define QUILLORA_SKIP_FOR(reason)                              \
  if (::quillora::testing::NoSkip())                           \
    GTEST_FAIL() << (reason) << " (this run refuses skips)";   \
  else                                                         \
    GTEST_SKIP() << (reason)

}  // namespace quillora::testing
