// Unpadded base64url and the key texts of pairing: every text gets an
// answer; decoded bytes encode to the same text up to the unused low bits
// of the last character; a stored key reads back to the same scalar; a
// phone's public key that Derive accepts gives the same 32-byte key again.
#include "fuzz/check.h"
#include "pair/pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora;
  const std::string_view text = fuzz::Text(data, size);

  if (const Result<std::string> raw = pair::DecodeBase64URL(text); raw.ok()) {
    const std::string encoded = pair::EncodeBase64URL(*raw);
    FUZZ_CHECK(encoded.size() == text.size());
    if (!text.empty()) FUZZ_CHECK(encoded.substr(0, text.size() - 1) == text.substr(0, text.size() - 1));
    const Result<std::string> again = pair::DecodeBase64URL(encoded);
    FUZZ_CHECK(again.ok() && *again == *raw);
  }

  if (const Result<pair::PrivateKey> key = pair::DecodeKey(text); key.ok()) {
    const Result<pair::PrivateKey> again = pair::DecodeKey(pair::EncodeKey(*key));
    FUZZ_CHECK(again.ok() && again->Scalar() == key->Scalar() && again->Public() == key->Public());
  }

  static const pair::PrivateKey pc = *pair::KeyFromScalar(std::string(31, '\0') + "\x07");
  static const std::string pc_id = pair::PCIDOf(pc.Public());
  const std::string phone_id = "0123456789abcdef0123456789abcdef";
  if (const Result<std::string> k = pair::Derive(pc, text, phone_id, pc_id); k.ok()) {
    FUZZ_CHECK(k->size() == 32);
    const Result<std::string> again = pair::Derive(pc, text, phone_id, pc_id);
    FUZZ_CHECK(again.ok() && *again == *k);
  } else {
    FUZZ_CHECK(k.status().message() == "bad phone key");
  }
  return 0;
}
