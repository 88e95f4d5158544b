#include "engine/crypto/encryption.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "engine/crypto/cfb_decrypter.h"
#include "kyr/build_settings.h"

namespace kyr::engine::crypto {
namespace {

constexpr int kRounds = 64;
// Large writes are encrypted and sent in pieces of this size, so the writer's scratch buffer
// stays small whatever the caller writes.
constexpr std::size_t kMaxPiece = 64 * 1024;

std::string& salt() {
  static std::string s = settings::kStreamKeySalt;
  return s;
}

Error opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  char text[256] = {};
  if (code) ERR_error_string_n(code, text, sizeof(text));
  return Error(std::string(what) + ": " + (code ? text : "failed"));
}

EVP_CIPHER_CTX* newEncrypter(const Key& key, const std::array<std::byte, kIvSize>& iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, k, v) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool encrypt(EVP_CIPHER_CTX* ctx, std::byte* out, const std::byte* in, std::size_t n) {
  int len = 0;
  return EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out), &len,
                           reinterpret_cast<const unsigned char*>(in), static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(len) == n;
}

}  // namespace

void SetStreamKeySalt(std::string s) { salt() = std::move(s); }
const std::string& StreamKeySalt() { return salt(); }

Key DeriveKey(std::string_view secret) {
  Key key{};
  const std::string& s = salt();
  PKCS5_PBKDF2_HMAC_SHA1(secret.data(), static_cast<int>(secret.size()),
                         reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), kRounds,
                         static_cast<int>(key.size()), reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

Writer::~Writer() { EVP_CIPHER_CTX_free(enc_); }

Result<std::shared_ptr<Writer>> NewWriter(std::shared_ptr<engine::Writer> w, std::string_view secret) {
  std::shared_ptr<Writer> out(new Writer());
  out->w_ = std::move(w);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out->iv_.data()), kIvSize) != 1) {
    return Fail(opensslError("crypto/rand"));
  }
  out->enc_ = newEncrypter(DeriveKey(secret), out->iv_);
  if (!out->enc_) return Fail(opensslError("aes"));
  return out;
}

asio::awaitable<Result<std::size_t>> Writer::Write(std::span<const std::byte> buf) {
  if (err_) co_return Fail(*err_);
  if (!iv_sent_) {
    iv_sent_ = true;
    if (auto r = co_await w_->Write(iv_); !r) {
      err_ = r.error();
      co_return Fail(*err_);
    }
  }
  std::size_t done = 0;
  while (done < buf.size()) {
    std::size_t n = std::min(kMaxPiece, buf.size() - done);
    if (out_.size() < n) out_.resize(n);
    if (!encrypt(enc_, out_.data(), buf.data() + done, n)) {
      err_ = opensslError("aes");
      co_return Fail(*err_);
    }
    auto r = co_await w_->Write(std::span<const std::byte>(out_.data(), n));
    if (!r) {
      err_ = r.error();
      co_return Fail(*err_);
    }
    if (*r != n) {
      err_ = Error("short write");
      co_return Fail(*err_);
    }
    done += n;
  }
  co_return done;
}

Reader::Reader(std::shared_ptr<engine::Reader> r, std::string_view secret)
    : r_(std::move(r)), key_(DeriveKey(secret)) {}

Reader::~Reader() = default;

asio::awaitable<Result<std::size_t>> Reader::Read(std::span<std::byte> buf) {
  if (err_) co_return Fail(*err_);
  if (!dec_) {
    if (auto ok = co_await ReadFull(*r_, iv_); !ok) co_return Fail(ok.error());
    auto dec = CfbDecrypter::Make(key_, iv_);
    if (!dec) {
      err_ = dec.error();
      co_return Fail(*err_);
    }
    dec_ = std::make_unique<CfbDecrypter>(std::move(*dec));
  }
  auto n = co_await r_->Read(buf);
  if (!n) {
    err_ = n.error();
    co_return Fail(*err_);
  }
  if (auto ok = dec_->Decrypt(buf.first(*n)); !ok) {
    err_ = ok.error();
    co_return Fail(*err_);
  }
  co_return *n;
}

Result<std::shared_ptr<ReadWriteCloser>> WithEncryption(StreamPtr s, std::string_view secret) {
  auto w = NewWriter(std::make_shared<StreamWriter>(s), secret);
  if (!w) return Fail(w.error());
  auto r = std::make_shared<Reader>(std::make_shared<StreamReader>(s), secret);
  return WrapReadWriteCloser(std::move(r), std::move(*w), [s] { return s->Close(); });
}

}  // namespace kyr::engine::crypto
