#include "base/random.h"

#include <gcrypt.h>

#include <cstdlib>
#include <mutex>

namespace quillora {

void EnsureCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gcry_check_version(GCRYPT_VERSION)) std::abort();  // the library we were built against is missing
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

std::string RandomBytes(size_t n) {
  EnsureCrypto();
  std::string out(n, '\0');
  gcry_randomize(out.data(), n, GCRY_STRONG_RANDOM);
  return out;
}

std::string HexLower(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string RandomHex(size_t n) { return HexLower(RandomBytes(n)); }

}  // namespace quillora
