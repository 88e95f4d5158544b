// AES-128-CFB (128-bit feedback) encryption with the round keys held in registers.
//
// CFB encryption is a chain: each block's keystream is AES of the ciphertext block before it,
// so blocks cannot be encrypted side by side. What can go is the cost around each block: a
// library call per 16 bytes that reloads the round keys. With the AES instructions this loop
// keeps the keys in registers; without them it falls back to OpenSSL's CFB128. Bytes may come
// in any pieces: a position inside the current block is carried between calls.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "common/result.h"
#include "engine/crypto/encryption.h"

namespace kyr::engine::crypto {

class CfbEncrypter {
 public:
  static Result<CfbEncrypter> Make(const Key& key, const std::array<std::byte, kIvSize>& iv);
  CfbEncrypter(CfbEncrypter&& o) noexcept;
  CfbEncrypter& operator=(CfbEncrypter&& o) noexcept;
  ~CfbEncrypter();

  // Encrypts `in` into `out` (the same size; they may be the same buffer), continuing where
  // the previous call stopped.
  Result<void> Encrypt(std::span<std::byte> out, std::span<const std::byte> in);

 private:
  CfbEncrypter() = default;
  void encryptBytes(std::byte* out, const std::byte* in, std::size_t n);

  // Round keys of the AES-instruction path; without those instructions OpenSSL's CFB128 runs.
  std::array<std::byte, 11 * 16> round_keys_{};
  EVP_CIPHER_CTX* fallback_ = nullptr;
  // With pos_ == 0 this is the previous ciphertext block. Inside a block it is that block's
  // keystream, its first pos_ bytes already replaced by the ciphertext they produced.
  std::array<std::byte, kIvSize> reg_{};
  std::size_t pos_ = 0;
};

}  // namespace kyr::engine::crypto
