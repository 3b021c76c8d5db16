// The body of POST /local/settings: the reader answers every body, and an
// accepted change reads the same after writing its members out.
#include "base/json_text.h"
#include "fuzz/check.h"
#include "server/server.h"

namespace quillora {
namespace {

template <typename T>
void Put(Json* j, const char* name, const std::optional<T>& v) {
  if (v) (*j)[name] = *v;
}

}  // namespace
}  // namespace quillora

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora;
  const Result<server::SettingsChange> c = server::ParseSettingsBody(fuzz::Text(data, size));
  if (!c.ok()) return 0;
  Json written = Json::object();
  Put(&written, "startWithWindows", c->start_with_windows);
  Put(&written, "keyDelayMs", c->key_delay_ms);
  Put(&written, "paused", c->paused);
  Put(&written, "usageCounts", c->usage_counts);
  Put(&written, "pcName", c->pc_name);
  const Result<server::SettingsChange> again = server::ParseSettingsBody(JsonCompact(written));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->start_with_windows == c->start_with_windows && again->key_delay_ms == c->key_delay_ms &&
             again->paused == c->paused && again->usage_counts == c->usage_counts && again->pc_name == c->pc_name);
  return 0;
}
