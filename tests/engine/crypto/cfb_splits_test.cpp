// The encrypting writer and the decrypting reader against OpenSSL's own CFB128, for data
// written or delivered in many different piece sizes.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "engine/crypto/encryption.h"
#include "support/run_coroutine.h"
#include "support/seeded_bytes.h"

namespace kyr::engine::crypto {
namespace {

using Bytes = std::vector<std::byte>;

// OpenSSL's CFB128 over all of `in` at once: encryption with `encrypt` 1, decryption with 0.
Bytes reference(int encrypt, const Key& key, std::span<const std::byte> iv, std::span<const std::byte> in) {
  Bytes out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                              reinterpret_cast<const unsigned char*>(iv.data()), encrypt),
            1);
  // One update is enough: CFB is a stream mode, so the output is as long as the input and there is
  // no padding to finalize.
  EXPECT_EQ(EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                             reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Keeps everything written to it.
class CollectingWriter final : public engine::Writer {
 public:
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    data.insert(data.end(), buf.begin(), buf.end());
    co_return buf.size();
  }
  Bytes data;
};

// Hands out its bytes in the given pieces (never joining two), then an end of stream or `fail`.
class PieceReader final : public engine::Reader {
 public:
  // Sizes are cut to what is left of the data, so the list may add up to more than it. Zero sizes
  // are skipped, as they would turn into reads of 0 bytes.
  PieceReader(Bytes data, const std::vector<std::size_t>& pieces, std::optional<Error> fail = {})
      : fail_(std::move(fail)) {
    std::size_t at = 0;
    for (std::size_t p : pieces) {
      p = std::min(p, data.size() - at);
      if (p) pieces_.emplace_back(data.begin() + at, data.begin() + at + p);
      at += p;
    }
  }
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    // Counted before the outcome is known, so failing reads are included.
    ++reads;
    if (pieces_.empty()) co_return Fail(fail_ ? *fail_ : EndOfStream());
    Bytes& front = pieces_.front();
    std::size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.begin(), n, buf.begin());
    // What did not fit the caller's buffer stays at the front for the next read, so a small buffer
    // splits a piece further.
    front.erase(front.begin(), front.begin() + n);
    if (front.empty()) pieces_.pop_front();
    co_return n;
  }
  int reads = 0;

 private:
  std::deque<Bytes> pieces_;
  std::optional<Error> fail_;
};

// Reads everything with a buffer of `buf_size` bytes.
asio::awaitable<Bytes> readAll(std::shared_ptr<Reader> r, std::size_t buf_size) {
  Bytes out, buf(buf_size);
  for (;;) {
    auto n = co_await r->Read(buf);
    if (!n) {
      // An error other than end of stream fails the test, but the bytes so far are still returned
      // for comparison.
      EXPECT_TRUE(IsEndOfStream(n.error())) << n.error().Text();
      co_return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

// Rounds up so that the pieces cover the total: 1000 bytes in pieces of 15 give 67 sizes, 1005 in
// sum, and the user of the list cuts the last to 10.
std::vector<std::size_t> repeat(std::size_t piece, std::size_t total) {
  return std::vector<std::size_t>((total + piece - 1) / piece, piece);
}

// Sizes run from 1 to `max`, and the last may reach past the total. The fixed seed makes a failing
// split repeatable.
std::vector<std::size_t> randomPieces(std::size_t total, std::size_t max, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < total;) {
    out.push_back(1 + rng() % max);
    at += out.back();
  }
  return out;
}

TEST(DecryptionSplits, MatchesOpenSslCfb128ForEveryPieceSize) {
  // Both sizes end inside a 16-byte block: 1000 leaves 8 bytes over, and 204807 leaves 7.
  constexpr std::size_t kSmall = 1000, kLarge = 200 * 1024 + 7;
  struct Case {
    const char* name;
    std::size_t total;
    std::vector<std::size_t> pieces;  // of the ciphertext, after the IV
    std::size_t buf_size;
  };
  // Pieces of 1, 15 and 17 bytes drift through all offsets within a block, while 16 stays aligned.
  // In the mid-block case 5 + 3 bytes come first, so the large piece starts at offset 8.
  const Case cases[] = {
      {"one byte at a time", kSmall, repeat(1, kSmall), 64},
      {"15-byte pieces", kSmall, repeat(15, kSmall), 64},
      {"16-byte pieces", kSmall, repeat(16, kSmall), 64},
      {"17-byte pieces", kSmall, repeat(17, kSmall), 64},
      {"small random pieces", 5000, randomPieces(5000, 40, 1), 4096},
      {"random pieces up to 40 KiB", kLarge, randomPieces(kLarge, 40 * 1024, 2), 64 * 1024},
      {"one large buffer", kLarge, {kLarge}, kLarge},
      {"mid-block start, then large", kLarge, {5, 3, kLarge}, kLarge},
      {"large pieces cut by a 1000-byte reader", kLarge, {kLarge}, 1000},
      {"empty", 0, {}, 16},
  };
  const Key key = DeriveKey("secret");
  unsigned seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes iv = kyr::test::SeededBytes(kIvSize, seed++);
    // Random bytes can serve as ciphertext, because CFB decrypts any input. The test therefore
    // does not depend on the encrypting side.
    Bytes cipher = kyr::test::SeededBytes(c.total, seed++);
    Bytes wire = iv;
    wire.insert(wire.end(), cipher.begin(), cipher.end());
    // The IV itself arrives split too.
    std::vector<std::size_t> pieces{3, 13};
    // The pieces of 3 and 13 bytes make up the 16-byte IV, so the case's own sizes start exactly
    // at the ciphertext.
    pieces.insert(pieces.end(), c.pieces.begin(), c.pieces.end());
    auto reader = std::make_shared<Reader>(std::make_shared<PieceReader>(wire, pieces), "secret");
    asio::io_context ioc;
    Bytes plain = test::RunCoroutine(ioc, readAll(reader, c.buf_size));
    EXPECT_TRUE(plain == reference(0, key, iv, cipher));
  }
}

TEST(EncryptionSplits, MatchesOpenSslCfb128ForEveryPieceSize) {
  constexpr std::size_t kSmall = 1000, kLarge = 200 * 1024 + 7;
  struct Case {
    const char* name;
    std::size_t total;
    std::vector<std::size_t> pieces;  // of the plaintext, as written
  };
  // An empty write has to report 0 bytes and leave the cipher state alone, or the 1000 bytes after
  // it would come out differently.
  const Case cases[] = {
      {"one byte at a time", kSmall, repeat(1, kSmall)},
      {"15-byte pieces", kSmall, repeat(15, kSmall)},
      {"16-byte pieces", kSmall, repeat(16, kSmall)},
      {"17-byte pieces", kSmall, repeat(17, kSmall)},
      {"random pieces up to 40 KiB", kLarge, randomPieces(kLarge, 40 * 1024, 3)},
      {"one write larger than a piece", kLarge, {kLarge}},
      {"mid-block start, then large", kLarge, {5, 3, kLarge}},
      {"empty write first", kSmall, {0, kSmall}},
  };
  const Key key = DeriveKey("secret");
  unsigned seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain = kyr::test::SeededBytes(c.total, seed++);
    auto sink = std::make_shared<CollectingWriter>();
    auto writer = NewWriter(sink, "secret");
    ASSERT_TRUE(writer);
    asio::io_context ioc;
    // The lambda captures nothing and gets `plain` and `c` by reference; both stay in scope
    // because RunCoroutine returns only after the writes are done.
    test::RunCoroutine(ioc, [](std::shared_ptr<Writer> w, const Bytes& plain, const Case& c) -> asio::awaitable<void> {
      std::size_t at = 0;
      for (std::size_t p : c.pieces) {
        p = std::min(p, plain.size() - at);
        auto n = co_await w->Write(std::span(plain).subspan(at, p));
        // A failed write becomes a number larger than any piece here, so it shows up as a
        // mismatch.
        EXPECT_EQ(n.value_or(99999999), p);
        at += p;
      }
    }(*writer, plain, c));
    // The IV first, then the ciphertext of everything as one stream.
    Bytes want((*writer)->Iv().begin(), (*writer)->Iv().end());
    // The writer picks its own IV, so the reference has to take it from there. It encrypts the
    // plaintext in one go, so equality shows that the write boundaries leave no trace.
    Bytes cipher = reference(1, key, (*writer)->Iv(), plain);
    want.insert(want.end(), cipher.begin(), cipher.end());
    EXPECT_TRUE(sink->data == want);
  }
}

TEST(DecryptionSplits, ReadErrorIsKeptAndNotRetried) {
  // The content does not matter, only the count: 16 bytes of IV, then 20 of data.
  Bytes wire = kyr::test::SeededBytes(kIvSize + 20, 3);
  auto source = std::make_shared<PieceReader>(wire, std::vector<std::size_t>{16, 20}, Error("connection reset"));
  Reader reader(source, "k");
  asio::io_context ioc;
  test::RunCoroutine(ioc, [](Reader& r, PieceReader& source) -> asio::awaitable<void> {
    std::array<std::byte, 64> buf;
    // This one call reads the source twice, first for the IV and then for the data, and returns
    // only the 20 data bytes.
    auto n = co_await r.Read(buf);
    CO_ASSERT_TRUE(n && *n == 20);
    // The first round meets the source's error; the second has to give the same error without
    // another source read.
    for (int i = 0; i < 2; ++i) {
      auto again = co_await r.Read(buf);
      CO_ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Text(), "connection reset");
    }
    EXPECT_EQ(source.reads, 3);  // IV, data, the failing read; the repeat comes from the reader
  }(reader, *source));
}

}  // namespace
}  // namespace kyr::engine::crypto
