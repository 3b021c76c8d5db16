// Pairing cryptography: the PC's P-256 key, the per-phone key that the PC
// and one phone derive with ECDH and HKDF-SHA-256, the four-digit check
// number both screens show, the HMAC-SHA-256 signature of every signed
// phone request, and random identifiers.
//
// Every byte string that travels or is stored (keys, signatures,
// fingerprints, identifiers) is written as unpadded base64url: the URL-safe
// alphabet of RFC 4648 without "=" padding. These encodings are shared with
// the phone app and fixed to the byte.
//
// Thread safety: every function is reentrant and keeps no state; all may be
// called from any number of threads at once. A PrivateKey is an immutable
// value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/time.h"

namespace quillora::pair {

// HKDF salt of Derive and HMAC message of CheckNumber; the phone app uses
// the same bytes.
inline constexpr std::string_view kPairingSalt = "quillora-pairing-v1";
inline constexpr std::string_view kCheckLabel = "quillora-check-digit";

// ---- Unpadded base64url --------------------------------------------------

std::string EncodeBase64URL(std::string_view bytes);

// Accepts only A-Z a-z 0-9 '-' '_' and no padding; '=', '+', '/', line
// breaks and every other byte are errors ("illegal base64 data at input
// byte N"), as is a length that leaves a single character in the last
// group. The unused low bits of the last character need not be zero (they
// are ignored), so more than one text decodes to the same bytes.
Result<std::string> DecodeBase64URL(std::string_view text);

// True when `a` and `b` hold the same bytes. Unequal lengths are unequal at
// once; equal lengths are compared over every byte, whatever differs, so
// the time taken does not reveal where a guess went wrong.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// ---- Keys ----------------------------------------------------------------

// A P-256 private key with its public point, computed once when the key is
// made. A default-constructed key is empty (no key): Derive refuses it.
class PrivateKey {
 public:
  static constexpr size_t kScalarSize = 32;
  static constexpr size_t kPublicSize = 65;  // 0x04, X, Y

  PrivateKey() = default;

  bool empty() const { return !valid_; }
  // The 32-byte big-endian scalar.
  std::string_view Scalar() const { return {reinterpret_cast<const char*>(d_.data()), d_.size()}; }
  // The 65-byte uncompressed SEC1 public point.
  std::string_view Public() const { return {reinterpret_cast<const char*>(q_.data()), q_.size()}; }

 private:
  friend Result<PrivateKey> KeyFromScalar(std::string_view scalar);
  std::array<uint8_t, kScalarSize> d_{};
  std::array<uint8_t, kPublicSize> q_{};
  bool valid_ = false;
};

// A fresh key from the cryptographic random source. Fails only if the
// crypto library fails.
Result<PrivateKey> NewKey();

// The key whose scalar is `scalar`. Errors: "invalid P-256 private key"
// unless `scalar` is exactly 32 bytes holding a value in 1 .. n-1 (n the
// group order).
Result<PrivateKey> KeyFromScalar(std::string_view scalar);

// The scalar as unpadded base64url (43 characters): the stored form.
// REQUIRES: !key.empty().
std::string EncodeKey(const PrivateKey& key);

// Reads what EncodeKey writes. Errors: the base64 decoding error, or
// "invalid P-256 private key" as in KeyFromScalar.
Result<PrivateKey> DecodeKey(std::string_view text);

// The 65-byte uncompressed public point, and its unpadded base64url text
// (87 characters).
std::string PublicKeyBytes(const PrivateKey& key);
std::string PublicB64(const PrivateKey& key);

// ---- Identifiers -----------------------------------------------------------

// The first 12 bytes of SHA-256 of `bytes` in unpadded base64url (16
// characters). Of the PC's public key, it is the key fingerprint of the
// pair link.
std::string Fingerprint(std::string_view bytes);

// The first 8 bytes of SHA-256 of `public_key` in lowercase hexadecimal (16
// characters). Of the PC's 65-byte public key, it is the PC ID.
std::string PCIDOf(std::string_view public_key);

// 12 bytes from the cryptographic random source in unpadded base64url (16
// characters): request IDs and pairing codes.
std::string NewID();

// ---- Per-phone key and check number ---------------------------------------

// The 32-byte per-phone key. `own` is this side's private key and
// `peer_key` the other side's public key text (87 characters of unpadded
// base64url of the uncompressed point): on the PC, the PC key and the
// phone's key; on a phone, the phone's key and the PC's. Both sides get the
// same bytes because the HKDF info is always phone ID, "|", PC ID.
//
// Errors: "bad phone key" when `peer_key` does not decode or is not the
// 65-byte uncompressed form of a point on the curve (compressed points, the
// point at infinity, coordinates not below the field prime and every other
// length included); a failure of the ECDH step itself is returned as it is.
Result<std::string> Derive(const PrivateKey& own, std::string_view peer_key, std::string_view phone_id,
                           std::string_view pc_id);

// HKDF with HMAC-SHA-256 (RFC 5869): `length` bytes from `secret` with
// `salt` and `info`. REQUIRES: length <= 255 * 32.
std::string Hkdf(std::string_view secret, std::string_view salt, std::string_view info, size_t length);

// HMAC-SHA-256 of `message` under `key` (32 bytes).
std::string HmacSha256(std::string_view key, std::string_view message);

// The four-digit check number of a per-phone key, with leading zeros
// ("0042").
std::string CheckNumber(std::string_view key);

// ---- Signed requests -------------------------------------------------------

// The signature of one request: HMAC-SHA-256 under `key` over the method in
// upper case, LF, the path, LF, the time in canonical decimal, LF, the body;
// in unpadded base64url (43 characters).
std::string Sign(std::string_view key, std::string_view method, std::string_view path, int64_t time_ms,
                 std::string_view body);

// The exact bytes that Sign signs.
std::string SignedBytes(std::string_view method, std::string_view path, int64_t time_ms, std::string_view body);

// Fixed errors of Verify, compared with Is().
extern const Status ErrAuthHeaders;   // "missing or malformed auth headers"
extern const Status ErrBadSignature;  // "bad signature"
extern const Status ErrReplay;        // "replayed or out-of-order request"
extern const Status ErrClockSkew;     // "phone clock too far from the PC clock"

// Checks a signed request and returns its time (Unix milliseconds). The
// steps run in this order and the first failure decides the error:
//   time_header is not a decimal int64 (optional sign, digits, nothing
//   else) or signature is empty        -> ErrAuthHeaders
//   signature differs from Sign(...)   -> ErrBadSignature (constant time)
//   time <= last_time                  -> ErrReplay
//   |time - now| > 900000 ms           -> ErrClockSkew (exactly 900000 passes)
Result<int64_t> Verify(std::string_view key, std::string_view method, std::string_view path,
                       std::string_view time_header, std::string_view signature, std::string_view body,
                       int64_t last_time, const Time& now);

// The largest distance between a request's time and the PC clock.
inline constexpr int64_t kMaxClockSkewMs = 15 * 60 * 1000;

}  // namespace quillora::pair
