// AES-128-CFB stream encryption keyed by a shared secret: each direction starts with its own
// 16-byte IV in clear, then ciphertext as long as the plaintext, with no framing.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/read_write_closer.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace kyr::engine::crypto {

class CfbDecrypter;
class CfbEncrypter;

inline constexpr std::size_t kKeySize = 16;
inline constexpr std::size_t kIvSize = 16;
using Key = std::array<std::byte, kKeySize>;

// The process-wide key salt; set once at start-up, before any stream is built.
void SetStreamKeySalt(std::string salt);
const std::string& StreamKeySalt();
// PBKDF2-HMAC-SHA1, 64 rounds, 16 bytes, over `secret` with the stream key salt.
Key DeriveKey(std::string_view secret);

// Encrypts what is written to it; the first error is kept and repeated.
class Writer final : public engine::Writer {
 public:
  ~Writer() override;
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override;
  const std::array<std::byte, kIvSize>& Iv() const { return iv_; }

 private:
  friend Result<std::shared_ptr<Writer>> NewWriter(std::shared_ptr<engine::Writer>, std::string_view);
  Writer() = default;

  std::shared_ptr<engine::Writer> w_;
  std::unique_ptr<CfbEncrypter> enc_;
  std::array<std::byte, kIvSize> iv_{};
  bool iv_sent_ = false;
  std::optional<Error> err_;
  std::vector<std::byte> out_;
};

// Draws the IV and builds the cipher; writes nothing yet.
Result<std::shared_ptr<Writer>> NewWriter(std::shared_ptr<engine::Writer> w, std::string_view secret);

// Decrypts what it reads. The peer's IV is read on the first read; an error there is returned
// and not kept (a later read tries again); errors after it are kept and repeated.
class Reader final : public engine::Reader {
 public:
  Reader(std::shared_ptr<engine::Reader> r, std::string_view secret);
  ~Reader() override;
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override;

 private:
  std::shared_ptr<engine::Reader> r_;
  std::unique_ptr<CfbDecrypter> dec_;
  Key key_;
  std::array<std::byte, kIvSize> iv_{};
  std::optional<Error> err_;
};

// Both directions encrypted; closing closes `s`.
Result<std::shared_ptr<ReadWriteCloser>> WithEncryption(StreamPtr s, std::string_view secret);

}  // namespace kyr::engine::crypto
