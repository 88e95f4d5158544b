/*
 * Encrypts and decrypts the record that identifies a caller, and derives the one-time code that
 * goes with it. ToJSON serialises the record and passes the text through Encrypt; FromJSON runs
 * Decrypt and then the JSON decoding, with the same key and prefix. Both directions get their
 * cipher context from newGcm, and the nonce travels in front of the ciphertext so the receiver can
 * read it back. Generate works from an instant and the build settings, so two sides agree on a
 * code only with equal settings and close clocks.
 */
#include "console/agent_auth_header.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "common/base_encoding.h"
#include "console/totp.h"
#include "kyr/build_settings.h"

namespace kyr::console {
namespace {

// 12 bytes is OpenSSL's default nonce length for GCM, which is why newGcm sets no length. Another
// size would need that extra step before the nonce is passed in.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key length is checked first because OpenSSL takes a bare pointer and reads 32 bytes from it.
// The nonce must likewise point to at least 12 readable bytes.
Result<CipherCtx> newGcm(std::string_view key, const unsigned char* nonce, bool encrypt) {
  if (key.size() != 32) return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail("cipher: out of memory");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, nonce)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, nonce);
  if (ok != 1) return Fail("cipher: initialisation failed");
  return ctx;
}

std::chrono::system_clock::time_point shifted(std::chrono::system_clock::time_point t) {
  return t + std::chrono::seconds(settings::kOtpTimeOffsetSeconds);
}

// Uses floor, not a plain cast, so instants before 1970 round down too: half a second before the
// epoch gives -1, not 0.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

Result<std::string> Encrypt(std::string_view plain, std::string_view key, std::string_view prefix) {
  // Encrypting a second time therefore changes nothing, and the key is not looked at on this path.
  if (plain.empty() || plain.starts_with(prefix)) return std::string(plain);

  // GCM ciphertext is as long as the plain text, so one buffer holds all three parts: 100 bytes of
  // text need 12 + 100 + 16 = 128.
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // Each call needs a fresh nonce: repeating one under the same key breaks both the secrecy and
  // the authentication of GCM.
  if (RAND_bytes(out, kNonceSize) != 1) return Fail("crypto/rand: random source failed");
  auto ctx = newGcm(key, out, true);
  if (!ctx) return Fail(ctx.error());

  int len = 0;
  // The order matters, as the tag exists only after the final step. That step adds no bytes in
  // GCM, so the tag goes right behind the ciphertext.
  if (EVP_EncryptUpdate(ctx->get(), out + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), out + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + kNonceSize + plain.size()) != 1)
    return Fail("cipher: encryption failed");
  return std::string(prefix) + common::Base64Encode(sealed);
}

Result<std::string> Decrypt(std::string_view text, std::string_view key, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::string(text);
  auto block = common::Base64Decode(text.substr(prefix.size()));
  if (!block) return Fail(block.error());
  if (block->size() < kNonceSize) return Fail("cipherText too short");
  // A block without room for the tag cannot authenticate.
  if (block->size() < kNonceSize + kTagSize) return Fail("cipher: message authentication failed");

  const auto* in = reinterpret_cast<const unsigned char*>(block->data());
  auto ctx = newGcm(key, in, false);
  if (!ctx) return Fail(ctx.error());
  // Cannot wrap below zero, since the block has at least 28 bytes here. A block of 128 gives 100,
  // and one of 28 gives empty text.
  std::size_t data_size = block->size() - kNonceSize - kTagSize;
  std::string plain(data_size, '\0');
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::string tag = block->substr(kNonceSize + data_size);
  // The update step writes plain text before anything is verified. The final step checks the tag,
  // which must be set by then, and the text is returned only if that succeeds.
  if (EVP_DecryptUpdate(ctx->get(), out, &len, in + kNonceSize, static_cast<int>(data_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), out + len, &len) != 1)
    return Fail("cipher: message authentication failed");
  return plain;
}

Result<std::string> AgentAuthHeader::ToJSON() const {
  return Encrypt(ToJsonText(*this), settings::kAgentAuthHeaderKey, kAgentAuthPrefix);
}

Result<void> AgentAuthHeader::FromJSON(std::string_view text) {
  auto plain = Decrypt(text, settings::kAgentAuthHeaderKey, kAgentAuthPrefix);
  if (!plain) return Fail(plain.error());
  // Decodes into a separate record, so a failed call leaves this one as it was.
  auto decoded = FromJsonText<AgentAuthHeader>(*plain);
  if (!decoded) return Fail(decoded.error());
  *this = std::move(*decoded);
  return {};
}

std::string generateSecret(std::chrono::system_clock::time_point t) {
  // Integer division keeps the secret the same for a whole step: with a step of 3600, shifted
  // times 7200 to 10799 all give "2".
  std::int64_t step = unixSeconds(shifted(t)) / settings::kOtpSecretStepSeconds;
  return common::Base32Encode(std::to_string(step));
}

Result<std::string> Generate(std::chrono::system_clock::time_point t) {
  // Pass the plain instant here, because generateSecret applies the shift itself. The counter time
  // for Totp is shifted separately below.
  auto key = common::Base32Decode(generateSecret(t));
  if (!key) return Fail(key.error());
  auto hash = ParseTotpHash(settings::kOtpHash);
  if (!hash) return Fail(hash.error());
  return Totp(*key, unixSeconds(shifted(t)), settings::kOtpPeriodSeconds, settings::kOtpDigits, *hash);
}

}  // namespace kyr::console
