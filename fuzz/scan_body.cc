// The body of POST /api/scan, and what the scan handler does with it before
// typing: the reader answers every body; an accepted body keeps the id
// limit, reads the same after the phone's way of writing it, and goes
// through the formatter's check, plan and preview; a plan is its own plan.
#include "base/json_text.h"
#include "format/format.h"
#include "fuzz/check.h"
#include "server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora;
  const Result<server::ScanBody> b = server::ParseScanBody(fuzz::Text(data, size));
  if (!b.ok()) return 0;
  FUZZ_CHECK(b->id.size() <= server::kMaxScanIDBytes);

  Json steps = Json::array();
  for (const format::Step& st : b->steps) steps.push_back(Json{{"t", st.t}, {"v", st.v}});
  const Json written{{"id", b->id}, {"code", b->code}, {"format", b->format}, {"steps", steps}};
  const Result<server::ScanBody> again = server::ParseScanBody(JsonCompact(written));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->id == b->id && again->code == b->code && again->format == b->format);
  FUZZ_CHECK(again->steps == b->steps);

  if (!format::Validate(b->code, b->steps).ok()) return 0;
  const std::vector<format::Step> plan = format::Plan(b->code, b->steps);
  if (!plan.empty()) FUZZ_CHECK(format::Plan("", plan) == plan);
  const std::string preview = format::Preview(plan);
  FUZZ_CHECK(format::Clean(preview) == preview);
  return 0;
}
