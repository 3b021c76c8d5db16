// The JSON reader: it answers every text without crashing; whatever it
// accepts reads the same after writing it out (compact or indented); and it
// agrees with nlohmann's strict parser wherever that one accepts the text
// (the strict parser refuses invalid UTF-8 and out-of-range numbers, which
// ours reads, and ends the text at a NUL byte, where ours does not).
#include "base/json_text.h"
#include "fuzz/check.h"

namespace quillora {
namespace {

bool HasInfinity(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  for (const Json& e : v) {
    if ((e.is_structured() || e.is_number_float()) && HasInfinity(e)) return true;
  }
  return false;
}

}  // namespace
}  // namespace quillora

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora;
  const std::string_view text = fuzz::Text(data, size);
  const Result<Json> j = ParseJson(text);
  const Json strict = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // nlohmann stops at a NUL byte as at the end of the text; ours refuses
  // whatever follows the value, NUL included.
  const bool comparable = text.find('\0') == std::string_view::npos;
  if (!j.ok()) {
    FUZZ_CHECK(strict.is_discarded() || !comparable);
    FUZZ_CHECK(j.status().message().rfind("invalid JSON: ", 0) == 0);
    return 0;
  }
  if (!strict.is_discarded() && comparable) FUZZ_CHECK(strict == *j);

  const std::string compact = JsonCompact(*j);
  const Result<Json> again = ParseJson(compact);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(JsonCompact(*again) == compact);
  // An infinity is written as null; everything else reads back equal.
  if (!HasInfinity(*j)) FUZZ_CHECK(*again == *j);
  const Result<Json> indented = ParseJson(JsonIndented(*j));
  FUZZ_CHECK(indented.ok());
  FUZZ_CHECK(JsonCompact(*indented) == compact);
  return 0;
}
