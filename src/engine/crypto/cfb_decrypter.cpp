#include "engine/crypto/cfb_decrypter.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/crypto/openssl_error.h"

namespace kyr::engine::crypto {
namespace {

constexpr std::size_t kBlock = 16;
// Keystream is produced for this many bytes at a time: large enough to keep the AES pipeline
// full, small enough to stay in the first-level cache between encrypting and XOR-ing.
constexpr std::size_t kRun = 16 * 1024;

void xorInto(std::byte* p, const std::byte* ks, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, ks + i, 8);
    a ^= b;
    std::memcpy(p + i, &a, 8);
  }
  for (; i < n; ++i) p[i] ^= ks[i];
}

}  // namespace

Result<CfbDecrypter> CfbDecrypter::Make(const Key& key, const std::array<std::byte, kIvSize>& iv) {
  CfbDecrypter d;
  d.ecb_ = EVP_CIPHER_CTX_new();
  if (!d.ecb_ ||
      EVP_EncryptInit_ex(d.ecb_, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(d.ecb_, 0) != 1) {
    return Fail(OpenSslError("aes"));
  }
  d.reg_ = iv;
  return d;
}

CfbDecrypter::CfbDecrypter(CfbDecrypter&& o) noexcept
    : ecb_(std::exchange(o.ecb_, nullptr)), reg_(o.reg_), pos_(o.pos_) {}

CfbDecrypter& CfbDecrypter::operator=(CfbDecrypter&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ecb_);
    ecb_ = std::exchange(o.ecb_, nullptr);
    reg_ = o.reg_;
    pos_ = o.pos_;
  }
  return *this;
}

CfbDecrypter::~CfbDecrypter() { EVP_CIPHER_CTX_free(ecb_); }

bool CfbDecrypter::encryptBlocks(std::byte* out, const std::byte* in, std::size_t n) {
  if (n == 0) return true;
  int len = 0;
  return EVP_EncryptUpdate(ecb_, reinterpret_cast<unsigned char*>(out), &len,
                           reinterpret_cast<const unsigned char*>(in), static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(len) == n;
}

// Bytes inside a block whose keystream is in reg_; each ciphertext byte takes its keystream
// byte's place, so reg_ holds the ciphertext block once the block is complete.
void CfbDecrypter::decryptBytes(std::byte* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::byte c = p[i];
    p[i] = c ^ reg_[pos_];
    reg_[pos_] = c;
    pos_ = (pos_ + 1) % kBlock;
  }
}

Result<void> CfbDecrypter::Decrypt(std::span<std::byte> buf) {
  std::byte* p = buf.data();
  std::size_t n = buf.size();
  if (pos_ != 0) {
    std::size_t k = std::min(n, kBlock - pos_);
    decryptBytes(p, k);
    p += k;
    n -= k;
  }
  // Whole blocks: keystream = AES([reg_, C1 .. Ck-1]), computed before the ciphertext is
  // overwritten by the plaintext. The keystream lives on the stack, so an idle connection
  // keeps no buffer for it.
  alignas(16) std::byte keystream[kRun];
  while (n >= kBlock) {
    std::size_t run = std::min(n - n % kBlock, kRun);
    if (!encryptBlocks(keystream, reg_.data(), kBlock) || !encryptBlocks(keystream + kBlock, p, run - kBlock)) {
      return Fail(OpenSslError("aes"));
    }
    std::memcpy(reg_.data(), p + run - kBlock, kBlock);
    xorInto(p, keystream, run);
    p += run;
    n -= run;
  }
  if (n > 0) {
    if (!encryptBlocks(reg_.data(), reg_.data(), kBlock)) return Fail(OpenSslError("aes"));
    decryptBytes(p, n);
  }
  return {};
}

}  // namespace kyr::engine::crypto
