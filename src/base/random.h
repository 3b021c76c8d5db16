// The cryptographic random source, and the one-time start of the crypto
// library that every user of it needs first.
#pragma once

#include <cstddef>
#include <string>

namespace quillora {

// Starts libgcrypt once per process (version check, no secure memory
// warnings, initialisation finished). Safe to call from any thread, any
// number of times; every function that calls into libgcrypt calls it first.
void EnsureCrypto();

// `n` bytes from the strong random source.
std::string RandomBytes(size_t n);

// `n` random bytes as 2n lowercase hexadecimal characters, high half first.
std::string RandomHex(size_t n);

// Lowercase hexadecimal of `bytes`, high half of each byte first.
std::string HexLower(const std::string& bytes);

}  // namespace quillora
