// AES-128-CFB (128-bit feedback) decryption that works on whole runs of blocks at once.
//
// In CFB the keystream of block i is AES(C[i-1]), with C[0] the IV. When decrypting, every
// C[i-1] is already known, so the keystream of a whole buffer is one ECB encryption of
// [previous block, C[1] .. C[n-1]], which the AES instructions pipeline. Bytes may arrive in any
// pieces: a position inside the current block is carried between calls.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "common/result.h"
#include "engine/crypto/encryption.h"

namespace kyr::engine::crypto {

class CfbDecrypter {
 public:
  static Result<CfbDecrypter> Make(const Key& key, const std::array<std::byte, kIvSize>& iv);
  CfbDecrypter(CfbDecrypter&& o) noexcept;
  CfbDecrypter& operator=(CfbDecrypter&& o) noexcept;
  ~CfbDecrypter();

  // Decrypts `buf` in place, continuing where the previous call stopped.
  Result<void> Decrypt(std::span<std::byte> buf);

 private:
  CfbDecrypter() = default;
  bool encryptBlocks(std::byte* out, const std::byte* in, std::size_t n);
  void decryptBytes(std::byte* p, std::size_t n);

  EVP_CIPHER_CTX* ecb_ = nullptr;
  // With pos_ == 0 this is the previous ciphertext block. Inside a block it is that block's
  // keystream, its first pos_ bytes already replaced by the ciphertext they decrypted.
  std::array<std::byte, kIvSize> reg_{};
  std::size_t pos_ = 0;
};

}  // namespace kyr::engine::crypto
