/*
 * Puts AES-128-CFB around a reader and a writer. NewWriter draws a random IV, and Write sends it
 * ahead of the first ciphertext; Reader::Read takes the peer's IV off the stream and builds its
 * decrypter from it. Both sides get their key from DeriveKey, so the two ends need the same secret
 * and the same salt. WithEncryption joins one of each over a single stream.
 */
#include "engine/crypto/encryption.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "engine/crypto/cfb_decrypter.h"
#include "engine/crypto/cfb_encrypter.h"
#include "engine/crypto/openssl_error.h"
#include "kyr/build_settings.h"

namespace kyr::engine::crypto {
namespace {

constexpr int kRounds = 64;
// Large writes are encrypted and sent in pieces of this size, so the writer's scratch buffer
// stays small whatever the caller writes.
constexpr std::size_t kMaxPiece = 64 * 1024;

// A function-local static is built on first use, so the salt is ready even for a caller that runs
// during static initialisation. Changing it later does not affect keys already derived.
std::string& salt() {
  static std::string s = settings::kStreamKeySalt;
  return s;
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

Writer::~Writer() = default;

Result<std::shared_ptr<Writer>> NewWriter(std::shared_ptr<engine::Writer> w, std::string_view secret) {
  // The constructor is private and open to this friend function only, so std::make_shared could
  // not call it.
  std::shared_ptr<Writer> out(new Writer());
  out->w_ = std::move(w);
  // Streams with the same secret share one key, so a fresh IV is what makes their keystreams
  // differ.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out->iv_.data()), kIvSize) != 1) {
    return Fail(OpenSslError("crypto/rand"));
  }
  auto enc = CfbEncrypter::Make(DeriveKey(secret), out->iv_);
  if (!enc) return Fail(enc.error());
  out->enc_ = std::make_unique<CfbEncrypter>(std::move(*enc));
  return out;
}

asio::awaitable<Result<std::size_t>> Writer::Write(std::span<const std::byte> buf) {
  if (err_) co_return Fail(*err_);
  // An empty write is a no-op only after the IV has gone out. Before that, the loop below runs
  // once with n == 0 and sends the 16 IV bytes alone.
  if (buf.empty() && iv_sent_) co_return 0;
  // The IV goes out in front of the first piece, in the same write.
  std::size_t head = iv_sent_ ? 0 : kIvSize;
  std::size_t done = 0;
  // A first write of 100000 bytes goes out as 16 + 65536 bytes and then 34464.
  do {
    std::size_t n = std::min(kMaxPiece, buf.size() - done);
    // The buffer only grows, up to 65552 bytes: one full piece plus the IV.
    if (out_.size() < head + n) out_.resize(head + n);
    if (head > 0) std::copy(iv_.begin(), iv_.end(), out_.begin());
    if (auto ok = enc_->Encrypt(std::span(out_).subspan(head, n), buf.subspan(done, n)); !ok) {
      err_ = ok.error();
      co_return Fail(*err_);
    }
    auto r = co_await w_->Write(std::span<const std::byte>(out_.data(), head + n));
    // The cipher has already moved past this piece, so a retry would encrypt it at the wrong
    // stream position. That is why a failed or short write ends the writer for good.
    if (!r) {
      err_ = r.error();
      co_return Fail(*err_);
    }
    if (*r != head + n) {
      err_ = Error("short write");
      co_return Fail(*err_);
    }
    iv_sent_ = true;
    head = 0;
    done += n;
  } while (done < buf.size());
  // Counts the caller's bytes only; the IV is left out.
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
  // Just the bytes that arrived are decrypted; going over the rest of buf would push the cipher
  // ahead of the stream.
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
