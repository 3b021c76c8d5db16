#include "pair/pair.h"

#include <gcrypt.h>

#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <type_traits>

#include "base/random.h"

namespace quillora::pair {

const Status ErrAuthHeaders = Status::Error("missing or malformed auth headers");
const Status ErrBadSignature = Status::Error("bad signature");
const Status ErrReplay = Status::Error("replayed or out-of-order request");
const Status ErrClockSkew = Status::Error("phone clock too far from the PC clock");

namespace {

constexpr size_t kHashSize = 32;
constexpr size_t kIDBytes = 12;
constexpr size_t kFingerprintBytes = 12;
constexpr size_t kPCIDBytes = 8;
constexpr size_t kCoordSize = 32;
constexpr char kCurveName[] = "NIST P-256";

// ---- base64url tables ----

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0..63 for alphabet bytes, -1 for every other byte.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

Status IllegalBase64At(size_t index) {
  return Status::Error("illegal base64 data at input byte " + std::to_string(index));
}

// ---- libgcrypt handles ----

struct MpiFree {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
struct PointFree {
  void operator()(gcry_mpi_point_t p) const { gcry_mpi_point_release(p); }
};
struct CtxFree {
  void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiFree>;
using Point = std::unique_ptr<std::remove_pointer_t<gcry_mpi_point_t>, PointFree>;
using Curve = std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, CtxFree>;

Status GcryError(const char* what, gcry_error_t err) {
  return Status::Error(std::string(what) + ": " + gcry_strerror(err));
}

// A fresh P-256 context. A context holds scratch state, so each operation
// makes its own and threads never share one.
Result<Curve> NewCurve() {
  EnsureCrypto();
  gcry_ctx_t ctx = nullptr;
  if (gcry_error_t err = gcry_mpi_ec_new(&ctx, nullptr, kCurveName)) return GcryError("P-256", err);
  return Curve(ctx);
}

Mpi MpiFromBytes(std::string_view bytes) {
  gcry_mpi_t m = nullptr;
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr)) return nullptr;
  return Mpi(m);
}

// A secret scalar. Secure MPIs make libgcrypt use its constant-time
// multiplication.
Mpi SecretMpi(std::string_view bytes) {
  Mpi m = MpiFromBytes(bytes);
  if (m) gcry_mpi_set_flag(m.get(), GCRYMPI_FLAG_SECURE);
  return m;
}

// `m` as exactly `size` big-endian bytes. False when it does not fit.
bool MpiToBytes(gcry_mpi_t m, uint8_t* out, size_t size) {
  size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, out, size, &written, m)) return false;
  std::memmove(out + (size - written), out, written);
  std::memset(out, 0, size - written);
  return true;
}

// scalar * point, as affine coordinates of kCoordSize bytes each (`y` may be
// null). False when the product is the point at infinity.
bool Multiply(gcry_ctx_t curve, std::string_view scalar, gcry_mpi_point_t point, uint8_t* x, uint8_t* y) {
  Mpi d = SecretMpi(scalar);
  Point product(gcry_mpi_point_new(0));
  Mpi ax(gcry_mpi_new(0)), ay(gcry_mpi_new(0));
  if (!d || !product || !ax || !ay) return false;
  gcry_mpi_ec_mul(product.get(), d.get(), point, curve);
  if (gcry_mpi_ec_get_affine(ax.get(), ay.get(), product.get(), curve) != 0) return false;
  if (!MpiToBytes(ax.get(), x, kCoordSize)) return false;
  return y == nullptr || MpiToBytes(ay.get(), y, kCoordSize);
}

// The point of a 65-byte uncompressed encoding, when it is a point of the
// curve with both coordinates below the field prime; null otherwise.
Point PointFromUncompressed(gcry_ctx_t curve, std::string_view bytes) {
  if (bytes.size() != PrivateKey::kPublicSize || bytes[0] != 0x04) return nullptr;
  Mpi x = MpiFromBytes(bytes.substr(1, kCoordSize));
  Mpi y = MpiFromBytes(bytes.substr(1 + kCoordSize, kCoordSize));
  Mpi p(gcry_mpi_ec_get_mpi("p", curve, 1));
  if (!x || !y || !p) return nullptr;
  // A coordinate of p or more spells a point a second way; refuse it here
  // rather than rely on how the library treats it.
  if (gcry_mpi_cmp(x.get(), p.get()) >= 0 || gcry_mpi_cmp(y.get(), p.get()) >= 0) return nullptr;
  Point point(gcry_mpi_point_set(nullptr, x.get(), y.get(), GCRYMPI_CONST_ONE));
  if (!point || !gcry_mpi_ec_curve_point(point.get(), curve)) return nullptr;
  return point;
}

// HMAC-SHA-256 under `key` over the concatenation of `parts`.
std::string Hmac(std::string_view key, std::initializer_list<std::string_view> parts) {
  EnsureCrypto();
  // HMAC pads the key with zero bytes, so one zero byte is the empty key;
  // libgcrypt refuses a key of length zero.
  static constexpr char kZero = 0;
  if (key.empty()) key = std::string_view(&kZero, 1);
  gcry_buffer_t iov[8] = {};
  assert(parts.size() < std::size(iov));
  int n = 0;
  iov[n].data = const_cast<char*>(key.data());
  iov[n++].len = key.size();
  for (std::string_view part : parts) {
    iov[n].data = const_cast<char*>(part.data());
    iov[n++].len = part.size();
  }
  std::string mac(kHashSize, '\0');
  // Fails only on a broken library or exhausted memory; a made-up MAC would
  // be worse than stopping.
  if (gcry_md_hash_buffers(GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC, mac.data(), iov, n)) std::abort();
  return mac;
}

std::string Sha256(std::string_view bytes) {
  EnsureCrypto();
  std::string digest(kHashSize, '\0');
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
  return digest;
}

// "<METHOD>\n<path>\n<time>\n": everything signed before the body.
std::string SignedPrefix(std::string_view method, std::string_view path, int64_t time_ms) {
  std::string out;
  out.reserve(method.size() + path.size() + 24);
  for (char c : method) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  out.push_back('\n');
  out.append(path);
  out.push_back('\n');
  out.append(std::to_string(time_ms));
  out.push_back('\n');
  return out;
}

// A decimal int64: an optional sign, then one or more digits, nothing else.
bool ParseTime(std::string_view text, int64_t* out) {
  const bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  // from_chars takes a minus sign itself; after a plus sign only digits.
  if (text.empty() || !((text[0] == '-' && !plus) || (text[0] >= '0' && text[0] <= '9'))) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out, 10);
  return ec == std::errc() && ptr == end;
}

}  // namespace

// ---- base64url ----

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<std::string> DecodeBase64URL(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = kDecode[static_cast<uint8_t>(text[i])];
    if (v < 0) return IllegalBase64At(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A lone character in the last group carries fewer than 8 bits.
  if (text.size() % 4 == 1) return IllegalBase64At(text.size() - 1);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<uint8_t>(a[i]) ^ static_cast<uint8_t>(b[i]));
  return diff == 0;
}

// ---- Keys ----

Result<PrivateKey> KeyFromScalar(std::string_view scalar) {
  static const Status kInvalid = Status::Error("invalid P-256 private key");
  if (scalar.size() != PrivateKey::kScalarSize) return kInvalid;
  Result<Curve> curve = NewCurve();
  if (!curve.ok()) return curve.status();
  Mpi d = MpiFromBytes(scalar);
  Mpi n(gcry_mpi_ec_get_mpi("n", curve->get(), 1));
  if (!d || !n) return kInvalid;
  if (gcry_mpi_cmp_ui(d.get(), 0) == 0 || gcry_mpi_cmp(d.get(), n.get()) >= 0) return kInvalid;

  PrivateKey key;
  std::memcpy(key.d_.data(), scalar.data(), scalar.size());
  Point g(gcry_mpi_ec_get_point("g", curve->get(), 1));
  key.q_[0] = 0x04;
  if (!g || !Multiply(curve->get(), scalar, g.get(), &key.q_[1], &key.q_[1 + kCoordSize])) {
    return Status::Error("P-256: public key computation failed");
  }
  key.valid_ = true;
  return key;
}

Result<PrivateKey> NewKey() {
  // Uniform over 1 .. n-1 by rejection; n is so close to 2^256 that a
  // second draw is almost never needed.
  for (int attempt = 0; attempt < 64; ++attempt) {
    Result<PrivateKey> key = KeyFromScalar(RandomBytes(PrivateKey::kScalarSize));
    if (key.ok()) return key;
  }
  return Status::Error("P-256: no valid private key from the random source");
}

std::string EncodeKey(const PrivateKey& key) {
  assert(!key.empty());
  return EncodeBase64URL(key.Scalar());
}

Result<PrivateKey> DecodeKey(std::string_view text) {
  Result<std::string> scalar = DecodeBase64URL(text);
  if (!scalar.ok()) return scalar.status();
  return KeyFromScalar(*scalar);
}

std::string PublicKeyBytes(const PrivateKey& key) { return std::string(key.Public()); }

std::string PublicB64(const PrivateKey& key) { return EncodeBase64URL(key.Public()); }

// ---- Identifiers ----

std::string Fingerprint(std::string_view bytes) {
  return EncodeBase64URL(std::string_view(Sha256(bytes)).substr(0, kFingerprintBytes));
}

std::string PCIDOf(std::string_view public_key) { return HexLower(Sha256(public_key).substr(0, kPCIDBytes)); }

std::string NewID() { return EncodeBase64URL(RandomBytes(kIDBytes)); }

// ---- Per-phone key and check number ----

Result<std::string> Derive(const PrivateKey& own, std::string_view peer_key, std::string_view phone_id,
                           std::string_view pc_id) {
  static const Status kBadPhoneKey = Status::Error("bad phone key");
  if (own.empty()) return Status::Error("ecdh: no private key");
  Result<std::string> peer = DecodeBase64URL(peer_key);
  if (!peer.ok()) return kBadPhoneKey;
  Result<Curve> curve = NewCurve();
  if (!curve.ok()) return curve.status();
  Point point = PointFromUncompressed(curve->get(), *peer);
  if (!point) return kBadPhoneKey;

  uint8_t shared[kCoordSize];
  // With a valid scalar and a point of this prime-order curve the product
  // is never infinity; a failure here is the library's.
  if (!Multiply(curve->get(), own.Scalar(), point.get(), shared, nullptr)) {
    return Status::Error("ecdh: shared point computation failed");
  }
  std::string info;
  info.reserve(phone_id.size() + 1 + pc_id.size());
  info.append(phone_id).append("|").append(pc_id);
  std::string key = Hkdf(std::string_view(reinterpret_cast<char*>(shared), sizeof shared), kPairingSalt, info, 32);
  std::memset(shared, 0, sizeof shared);
  return key;
}

std::string Hkdf(std::string_view secret, std::string_view salt, std::string_view info, size_t length) {
  assert(length <= 255 * kHashSize);
  std::string prk = Hmac(salt, {secret});
  std::string out;
  out.reserve(length + kHashSize);
  std::string t;
  for (unsigned i = 1; out.size() < length && i <= 255; ++i) {
    const char counter = static_cast<char>(i);
    t = Hmac(prk, {t, info, std::string_view(&counter, 1)});
    out += t;
  }
  out.resize(length);
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view message) { return Hmac(key, {message}); }

std::string CheckNumber(std::string_view key) {
  std::string m = Hmac(key, {kCheckLabel});
  uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(m[0])) << 24 | static_cast<uint8_t>(m[1]) << 16 |
               static_cast<uint8_t>(m[2]) << 8 | static_cast<uint8_t>(m[3]);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(n % 10000));
  return digits;
}

// ---- Signed requests ----

std::string SignedBytes(std::string_view method, std::string_view path, int64_t time_ms, std::string_view body) {
  return SignedPrefix(method, path, time_ms).append(body);
}

std::string Sign(std::string_view key, std::string_view method, std::string_view path, int64_t time_ms,
                 std::string_view body) {
  return EncodeBase64URL(Hmac(key, {SignedPrefix(method, path, time_ms), body}));
}

Result<int64_t> Verify(std::string_view key, std::string_view method, std::string_view path,
                       std::string_view time_header, std::string_view signature, std::string_view body,
                       int64_t last_time, const Time& now) {
  int64_t t = 0;
  if (!ParseTime(time_header, &t) || signature.empty()) return ErrAuthHeaders;
  if (!ConstantTimeEqual(Sign(key, method, path, t, body), signature)) return ErrBadSignature;
  if (t <= last_time) return ErrReplay;
  // The PC clock lies within years 1..9999, so these bounds cannot overflow.
  const int64_t now_ms = now.UnixMillis();
  if (t < now_ms - kMaxClockSkewMs || t > now_ms + kMaxClockSkewMs) return ErrClockSkew;
  return t;
}

}  // namespace quillora::pair
