// The body of POST /api/pair: the reader answers every body; an accepted
// body reads the same after writing it out; the phone's name cleans to a
// short, non-empty, valid text that cleaning again changes at most at its
// end.
#include "base/json_text.h"
#include "base/utf8.h"
#include "format/format.h"
#include "fuzz/check.h"
#include "server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora;
  const Result<server::PairBody> b = server::ParsePairBody(fuzz::Text(data, size));
  if (!b.ok()) return 0;
  const Json written{{"phone", b->phone}, {"name", b->name}, {"key", b->key}, {"code", b->code}};
  const Result<server::PairBody> again = server::ParsePairBody(JsonCompact(written));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->phone == b->phone && again->name == b->name && again->key == b->key && again->code == b->code);

  const std::string name = server::CleanName(b->name);
  FUZZ_CHECK(!name.empty());
  // Trimming comes before the cut at 40 characters, so the cut may leave a
  // blank at the end; cleaning again removes only that.
  const std::string twice = server::CleanName(name);
  FUZZ_CHECK(name.rfind(twice, 0) == 0 && twice == format::Clean(name));
  size_t chars = 0;
  for (std::string_view rest = name; !rest.empty(); chars++) {
    const Rune r = DecodeRune(rest);
    FUZZ_CHECK(r.valid);
    rest.remove_prefix(r.width);
  }
  FUZZ_CHECK(chars <= 40);
  return 0;
}
