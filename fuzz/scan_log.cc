// Reading scanlog.json: every text gives a list of at most 1000 entries,
// which is written in a form that reads back to the same text and which the
// CSV export (outside text again) takes without fault.
#include "fuzz/check.h"
#include "server/scan_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora;
  const std::vector<server::LogEntry> entries = server::ParseLog(fuzz::Text(data, size));
  FUZZ_CHECK(entries.size() <= server::kMaxLogEntries);
  const std::string saved = server::EncodeLog(entries);
  FUZZ_CHECK(server::EncodeLog(server::ParseLog(saved)) == saved);

  const server::CsvFile csv = server::LogCsv(entries, Time::FromUnixMillis(0), [](const Time& t) { return t; });
  FUZZ_CHECK(!csv.body.empty());
  return 0;
}
