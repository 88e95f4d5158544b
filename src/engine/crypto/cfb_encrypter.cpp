/*
 * Encrypts a byte stream in CFB mode on one of two paths, which Make picks: the AES instructions
 * with round keys expanded here, or an OpenSSL context in fallback_. On the instruction path,
 * Encrypt first completes a block left open by the previous call, then chains whole blocks, then
 * opens a new block for the tail, with reg_ and pos_ carrying the state. On the OpenSSL path the
 * context carries that state itself. Calls must follow stream order, since each ciphertext block
 * feeds the next.
 */
#include "engine/crypto/cfb_encrypter.h"

#include <immintrin.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/crypto/openssl_error.h"

namespace kyr::engine::crypto {
namespace {

constexpr std::size_t kBlock = 16;

// The functions marked with target("aes,sse2") may run only where this returns true; on another
// CPU they would stop the process with an illegal instruction. The static keeps the first answer.
bool HasAesInstructions() {
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  return has;
}

// One step of the AES-128 key schedule, from the previous round key and the assist result.
__attribute__((target("aes,sse2"))) __m128i nextRoundKey(__m128i key, __m128i assist) {
  // Only the top word of the assist result has the rotated, substituted last key word with the
  // round constant mixed in, so it is copied to all four positions.
  assist = _mm_shuffle_epi32(assist, 0xff);
  // Together the three shift-and-xor steps turn the words w0, w1, w2, w3 into w0, w0^w1, w0^w1^w2,
  // w0^w1^w2^w3, the running xor that the key schedule asks for.
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

__attribute__((target("aes,sse2"))) void expandKey(const std::byte* key, std::byte* out) {
  __m128i rk[11];
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  // The round constant must be an immediate, hence one line per round.
  rk[1] = nextRoundKey(rk[0], _mm_aeskeygenassist_si128(rk[0], 0x01));
  rk[2] = nextRoundKey(rk[1], _mm_aeskeygenassist_si128(rk[1], 0x02));
  rk[3] = nextRoundKey(rk[2], _mm_aeskeygenassist_si128(rk[2], 0x04));
  rk[4] = nextRoundKey(rk[3], _mm_aeskeygenassist_si128(rk[3], 0x08));
  rk[5] = nextRoundKey(rk[4], _mm_aeskeygenassist_si128(rk[4], 0x10));
  rk[6] = nextRoundKey(rk[5], _mm_aeskeygenassist_si128(rk[5], 0x20));
  rk[7] = nextRoundKey(rk[6], _mm_aeskeygenassist_si128(rk[6], 0x40));
  rk[8] = nextRoundKey(rk[7], _mm_aeskeygenassist_si128(rk[7], 0x80));
  rk[9] = nextRoundKey(rk[8], _mm_aeskeygenassist_si128(rk[8], 0x1b));
  rk[10] = nextRoundKey(rk[9], _mm_aeskeygenassist_si128(rk[9], 0x36));
  // Fills 11 * 16 = 176 bytes, which `out` must have room for. The unaligned store lets the keys
  // live in a plain byte array.
  for (int i = 0; i < 11; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), rk[i]);
}

// Encrypts `blocks` whole blocks; `reg` holds the previous ciphertext block before and after.
__attribute__((target("aes,sse2"))) void encryptBlocks(const std::byte* round_keys, std::byte* reg, std::byte* out,
                                                        const std::byte* in, std::size_t blocks) {
  const auto* rk = reinterpret_cast<const __m128i*>(round_keys);
  const __m128i k0 = _mm_loadu_si128(rk), k1 = _mm_loadu_si128(rk + 1), k2 = _mm_loadu_si128(rk + 2),
                k3 = _mm_loadu_si128(rk + 3), k4 = _mm_loadu_si128(rk + 4), k5 = _mm_loadu_si128(rk + 5),
                k6 = _mm_loadu_si128(rk + 6), k7 = _mm_loadu_si128(rk + 7), k8 = _mm_loadu_si128(rk + 8),
                k9 = _mm_loadu_si128(rk + 9), k10 = _mm_loadu_si128(rk + 10);
  __m128i feedback = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reg));
  for (std::size_t i = 0; i < blocks; ++i) {
    __m128i x = _mm_xor_si128(feedback, k0);
    x = _mm_aesenc_si128(x, k1);
    x = _mm_aesenc_si128(x, k2);
    x = _mm_aesenc_si128(x, k3);
    x = _mm_aesenc_si128(x, k4);
    x = _mm_aesenc_si128(x, k5);
    x = _mm_aesenc_si128(x, k6);
    x = _mm_aesenc_si128(x, k7);
    x = _mm_aesenc_si128(x, k8);
    x = _mm_aesenc_si128(x, k9);
    x = _mm_aesenclast_si128(x, k10);
    // The input block is loaded before the output block is stored, which is what allows `in` and
    // `out` to be the same buffer. The result is both the ciphertext and the input of the next
    // round of the loop.
    feedback = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + kBlock * i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kBlock * i), feedback);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(reg), feedback);
}

// The keystream of the block after `reg` (the previous ciphertext block), written over it.
__attribute__((target("aes,sse2"))) void keystreamInPlace(const std::byte* round_keys, std::byte* reg) {
  // The same block lands in scratch and in reg; only the copy in reg is wanted.
  std::byte zero[kBlock] = {};
  std::byte scratch[kBlock];
  // Encrypting a zero block gives AES(previous ciphertext) as its ciphertext.
  encryptBlocks(round_keys, reg, scratch, zero, 1);
}

}  // namespace

Result<CfbEncrypter> CfbEncrypter::Make(const Key& key, const std::array<std::byte, kIvSize>& iv) {
  CfbEncrypter e;
  e.reg_ = iv;
  // On this path fallback_ stays null, and Encrypt reads that as the sign to use the round keys.
  if (HasAesInstructions()) {
    expandKey(key.data(), e.round_keys_.data());
    return e;
  }
  e.fallback_ = EVP_CIPHER_CTX_new();
  if (!e.fallback_ || EVP_EncryptInit_ex(e.fallback_, EVP_aes_128_cfb128(), nullptr,
                                         reinterpret_cast<const unsigned char*>(key.data()),
                                         reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return Fail(OpenSslError("aes"));
  }
  return e;
}

// The context changes hands, so it is freed once. A moved-from encrypter must not encrypt again:
// its null fallback_ would select the instruction path whichever path it was made for.
CfbEncrypter::CfbEncrypter(CfbEncrypter&& o) noexcept
    : round_keys_(o.round_keys_), fallback_(std::exchange(o.fallback_, nullptr)), reg_(o.reg_),
      pos_(o.pos_) {}

CfbEncrypter& CfbEncrypter::operator=(CfbEncrypter&& o) noexcept {
  // Without this test, a self-move would free the context and then keep the dangling pointer.
  if (this != &o) {
    EVP_CIPHER_CTX_free(fallback_);
    round_keys_ = o.round_keys_;
    fallback_ = std::exchange(o.fallback_, nullptr);
    reg_ = o.reg_;
    pos_ = o.pos_;
  }
  return *this;
}

CfbEncrypter::~CfbEncrypter() { EVP_CIPHER_CTX_free(fallback_); }

// Bytes inside a block whose keystream is in reg_; each ciphertext byte takes its keystream
// byte's place, so reg_ holds the ciphertext block once the block is complete.
void CfbEncrypter::encryptBytes(std::byte* out, const std::byte* in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // The input byte is read before out[i] is written, so encrypting in place works here too.
    std::byte c = in[i] ^ reg_[pos_];
    out[i] = c;
    reg_[pos_] = c;
    pos_ = (pos_ + 1) % kBlock;
  }
}

Result<void> CfbEncrypter::Encrypt(std::span<std::byte> out, std::span<const std::byte> in) {
  // The length goes to OpenSSL as an int, so one call must stay within its range; Writer passes at
  // most 64 KiB at a time.
  if (fallback_) {
    int len = 0;
    if (EVP_EncryptUpdate(fallback_, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
        static_cast<std::size_t>(len) != in.size()) {
      return Fail(OpenSslError("aes"));
    }
    return {};
  }
  std::byte* o = out.data();
  const std::byte* p = in.data();
  std::size_t n = in.size();
  // For example, with pos_ at 10 and 40 bytes of input, 6 bytes complete the open block, 32 go
  // through as two whole blocks, and the last 2 open a new block and leave pos_ at 2.
  if (pos_ != 0) {
    std::size_t k = std::min(n, kBlock - pos_);
    encryptBytes(o, p, k);
    o += k;
    p += k;
    n -= k;
  }
  if (std::size_t blocks = n / kBlock; blocks > 0) {
    encryptBlocks(round_keys_.data(), reg_.data(), o, p, blocks);
    o += blocks * kBlock;
    p += blocks * kBlock;
    n -= blocks * kBlock;
  }
  if (n > 0) {
    // pos_ is 0 whenever a tail is left, so reg_ holds a full ciphertext block here and can be
    // turned into the next keystream.
    keystreamInPlace(round_keys_.data(), reg_.data());
    encryptBytes(o, p, n);
  }
  return {};
}

}  // namespace kyr::engine::crypto
