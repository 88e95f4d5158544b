/*
 * Checks the stream wrapper that WithEncryption puts around a connection: the derived key, the
 * bytes on the wire, and what readers and writers get when something fails. Each case links two
 * streams, writes through one end and looks at the other, either raw with readN or through a
 * second wrapper. On the wire the first write sends a 16-byte IV, and from then on each plain byte
 * becomes one cipher byte.
 */
#include "engine/crypto/encryption.h"

#include <gtest/gtest.h>

#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::engine::crypto {
namespace {

using kyr::test::RunCoroutine;

// Gives a view, not a copy. Passing a temporary string works because it lives until the whole
// co_await expression has finished.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string hex(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    // High half first: 0xce gives index 12, 'c', then index 14, 'e'.
    out += d[std::to_integer<int>(x) >> 4];
    out += d[std::to_integer<int>(x) & 15];
  }
  return out;
}

// Collects what a peer wrote, raw.
asio::awaitable<std::string> readN(Stream& s, std::size_t n) {
  std::string out(n, '\0');
  auto ok = co_await ReadFull(s, std::as_writable_bytes(std::span(out.data(), n)));
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Text());
  co_return out;
}

TEST(Encryption, KeyIsPbkdf2Sha1With64RoundsOverTheSalt) {
  // The expected key below holds for this salt only, so a changed salt stops the test here.
  ASSERT_EQ(StreamKeySalt(), "kyr");
  EXPECT_EQ(hex(DeriveKey("token")), "cecb4bf3698ab5fded96489319ac0cdd");
}

TEST(Encryption, EachDirectionStartsWithItsOwnIvAndByteWritesDecryptInAnyChunking) {
  asio::io_context ioc;
  auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor());
  RunCoroutine(ioc, [](ConnPtr a, ConnPtr b) -> asio::awaitable<void> {
    auto enc1 = WithEncryption(a, "secret");
    // Same connection and same secret, so a difference between the IVs can only come from the
    // wrappers themselves.
    auto enc2 = WithEncryption(a, "secret");
    CO_ASSERT_TRUE(enc1 && enc2);
    // A first write of nothing still sends the IV.
    CO_ASSERT_TRUE(co_await (*enc1)->Write({}));
    std::string iv1 = co_await readN(*b, 16);
    for (char c : std::string("0123456789")) CO_ASSERT_TRUE(co_await (*enc1)->Write(bytes(std::string(1, c))));
    std::string cipher = co_await readN(*b, 10);
    EXPECT_NE(cipher, "0123456789");
    CO_ASSERT_TRUE(co_await (*enc2)->Write(bytes("x")));
    std::string iv2 = co_await readN(*b, 16);
    (void)co_await readN(*b, 1);
    EXPECT_NE(iv1, iv2);

    // Replay the 26 wire bytes to a decrypting reader in uneven pieces.
    auto [c, d] = kyr::test::MakeStreamPair(co_await asio::this_coro::executor);
    auto wire = iv1 + cipher;
    // The cuts at 5 and 19 give pieces of 5, 14 and 7 bytes: the first ends inside the IV, the
    // second holds its last 11 bytes and 3 of cipher text.
    CO_ASSERT_TRUE(co_await c->Write(bytes(wire.substr(0, 5))));
    CO_ASSERT_TRUE(co_await c->Write(bytes(wire.substr(5, 14))));
    CO_ASSERT_TRUE(co_await c->Write(bytes(wire.substr(19))));
    (void)c->Close();
    auto dec = WithEncryption(d, "secret");
    std::string plain;
    // Smaller than the text, so the ten bytes need at least four reads and the cipher position
    // must carry over between them.
    std::array<std::byte, 3> buf;
    for (;;) {
      auto n = co_await (*dec)->Read(buf);
      if (!n) {
        EXPECT_TRUE(IsEndOfStream(n.error()));
        break;
      }
      plain.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(plain, "0123456789");
  }(a, b));
}

TEST(Encryption, ShortIvIsEndOfStreamAndWrongSecretGarbles) {
  asio::io_context ioc;
  RunCoroutine(ioc, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto [a, b] = kyr::test::MakeStreamPair(ex);
      // Five bytes, fewer than the 16 of an IV.
      CO_ASSERT_TRUE(co_await a->Write(bytes("short")));
      (void)a->Close();
      auto dec = WithEncryption(b, "k");
      std::array<std::byte, 8> buf;
      auto n = co_await (*dec)->Read(buf);
      CO_ASSERT_FALSE(n);
      EXPECT_TRUE(IsEndOfStream(n.error()));
    }
    auto [a, b] = kyr::test::MakeStreamPair(ex);
    auto enc = WithEncryption(a, "right");
    auto dec = WithEncryption(b, "wrong");
    CO_ASSERT_TRUE(co_await (*enc)->Write(bytes("hello world")));
    std::array<std::byte, 11> buf;
    // A wrong secret is not reported as an error: all 11 bytes arrive and only their content
    // differs.
    CO_ASSERT_TRUE(co_await ReadFull(**dec, buf));
    EXPECT_NE(std::string(reinterpret_cast<const char*>(buf.data()), 11), "hello world");
  }());
}

TEST(Encryption, WriteErrorIsKept) {
  asio::io_context ioc;
  auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor());
  RunCoroutine(ioc, [](ConnPtr a, ConnPtr b) -> asio::awaitable<void> {
    auto enc = WithEncryption(a, "k");
    (void)b->Close();
    auto first = co_await (*enc)->Write(bytes("x"));
    CO_ASSERT_FALSE(first);
    auto second = co_await (*enc)->Write(bytes("x"));
    CO_ASSERT_FALSE(second);
    // The second write has to repeat the first one's error text.
    EXPECT_EQ(first.error().Text(), second.error().Text());
  }(a, b));
}

}  // namespace
}  // namespace kyr::engine::crypto
