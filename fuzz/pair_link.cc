// The pair link: the phone's reader answers every text, and what it accepts
// has its three required parameters; and the server's writer (form
// encoding) is read back by it exactly, for any four parameter texts (taken
// from the input, separated by NUL bytes).
#include <array>
#include <string>

#include "fuzz/check.h"
#include "server/server.h"
#include "tools/phone/phone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora;
  const std::string_view text = fuzz::Text(data, size);
  if (const Result<phone::PairLink> link = phone::ParsePairLink(text); link.ok()) {
    FUZZ_CHECK(!link->code.empty() && !link->fingerprint.empty() && !link->host.empty());
  }

  std::array<std::string, 4> fields;  // c, f, h, n
  size_t at = 0;
  for (std::string& field : fields) {
    const size_t end = std::min(text.find('\0', at), text.size());
    if (at < text.size()) field = text.substr(at, end - at);
    at = end + 1;
  }
  const std::string written = server::PairLink(fields[2], fields[0], fields[1], fields[3]);
  const Result<phone::PairLink> read = phone::ParsePairLink(written);
  if (fields[0].empty() || fields[1].empty() || fields[2].empty()) {
    FUZZ_CHECK(!read.ok());
    return 0;
  }
  FUZZ_CHECK(read.ok());
  FUZZ_CHECK(read->code == fields[0] && read->fingerprint == fields[1] && read->host == fields[2] &&
             read->name == fields[3]);
  return 0;
}
