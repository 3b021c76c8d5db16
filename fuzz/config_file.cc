// Reading config.json: every text gets an answer, and a configuration that
// was read is written in a form that reads back to the same text.
#include "config/config.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora;
  const Result<config::File> f = config::Decode(fuzz::Text(data, size));
  if (!f.ok()) return 0;
  const std::string saved = config::Encode(*f);
  const Result<config::File> again = config::Decode(saved);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(config::Encode(*again) == saved);
  return 0;
}
