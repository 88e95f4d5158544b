/*
 * Checks snappy stream compression end to end over in-memory connection pairs, and the CRC-32C it
 * relies on. Payloads go in through a compressing writer on one end and come back through a
 * decompressing reader on the other, or hand-built wire bytes are sent raw to the reader. The
 * tests write everything before they read, so the pair has to buffer the whole wire form. Closing
 * the writing end is what lets the read loops finish.
 */
#include "engine/io/compression.h"

#include <gtest/gtest.h>

#include <random>

#include "conn_fixture.h"
#include "engine/io/crc32c.h"

namespace kyr::engine::test {
namespace {

using kyr::test::RunCoroutine;

// The fixed seed gives the same text for the same arguments on each run, so a failing size can be
// reproduced. Eight letters compress well; full-range random bytes barely compress at all.
std::string randomText(std::size_t n, bool compressible) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = compressible ? "abcdefgh"[rng() % 8] : static_cast<char>(rng());
  return s;
}

// Writes `data` compressed into one end of a pair (in writes of `piece` bytes) and reads the
// other end through a decompressing reader, with a buffer smaller than a block (blocks are read
// out in parts) and with one larger (blocks are decoded straight into it).
TEST(Compression, RoundTripsAcrossChunkBoundaries) {
  struct Case { std::size_t size; bool compressible; std::size_t piece; std::size_t read = 8192; };
  // A framing chunk holds at most 65536 uncompressed bytes, so 65537 spills one byte into a second
  // block. Reads of 70000 and 100000 are larger than a block, the default 8192 is smaller.
  for (auto c : {Case{1, true, 1}, Case{65536, true, 65536}, Case{65537, false, 65537},
                 Case{300000, true, 100000}, Case{200000, false, 7000}, Case{300000, true, 100000, 70000},
                 Case{200000, false, 70000, 100000}}) {
    asio::io_context ioc;
    // The capacity of 16 MiB holds the largest case whole; with less, the writes below would wait
    // for a reader that starts only after them.
    auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor(), {.capacity = 1 << 24});
    // The connections and the case are passed as parameters, not captured, because a coroutine
    // keeps its parameters in its own frame while captures live in the lambda object.
    RunCoroutine(ioc, [](ConnPtr a, ConnPtr b, Case c) -> asio::awaitable<void> {
      std::string data = randomText(c.size, c.compressible);
      auto w = WithCompression(a);
      for (std::size_t off = 0; off < data.size(); off += c.piece) {
        auto piece = std::string_view(data).substr(off, c.piece);
        auto n = co_await w->Write(Bytes(piece));
        // Compares with the piece, not c.piece, since the last one may be shorter: 200000 bytes in
        // steps of 7000 end with 4000.
        CO_ASSERT_TRUE(n && *n == piece.size());
      }
      CO_ASSERT_TRUE(w->Close());
      EXPECT_FALSE(co_await w->Write(Bytes("late")));  // a closed writer refuses
      auto r = WithCompression(b);
      std::string got;
      std::vector<std::byte> buf(c.read);
      while (auto n = co_await r->Read(buf)) got.append(reinterpret_cast<const char*>(buf.data()), *n);
      // The read loop stops at any error, so this comparison is what notices a stream cut short. A
      // plain boolean keeps large binary data out of the failure message.
      EXPECT_TRUE(got == data) << "size " << c.size << " read " << c.read << " got " << got.size();
    }(a, b, c));
  }
}

// Long inputs are checksummed in interleaved lanes that are joined afterwards: every length
// around the lane sizes must agree with a plain bit-by-bit computation.
TEST(Compression, Crc32cAgreesWithBitwiseReferenceAtEveryLength) {
  auto reference = [](std::string_view data) {
    std::uint32_t c = ~0u;
    for (unsigned char b : data) {
      c ^= b;
      // Bits go through lowest first, which is why the polynomial constant is in its reflected
      // form.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    }
    return ~c;
  };
  std::string data = randomText(3 * 3 * 4096 + 100, false);
  // 12288 is 3 * 4096, tested one below, exact and one above. The last length, 36964, uses all of
  // the text.
  for (std::size_t n : {0, 1, 7, 8, 9, 4096, 12287, 12288, 12289, 12288 + 4095, 2 * 12288, 2 * 12288 + 13, 3 * 12288 + 100}) {
    auto part = std::string_view(data).substr(0, n);
    EXPECT_EQ(Crc32c(Bytes(part)), reference(part)) << "length " << n;
  }
}

TEST(Compression, WireStartsWithStreamIdentifierAndKnownChecksum) {
  // CRC-32C check value of "123456789".
  EXPECT_EQ(Crc32c(Bytes("123456789")), 0xe3069283u);
  asio::io_context ioc;
  auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor());
  RunCoroutine(ioc, [](ConnPtr a, ConnPtr b) -> asio::awaitable<void> {
    auto w = WithCompression(a);
    CO_ASSERT_TRUE(co_await w->Write(Bytes("hi")));
    // Stream identifier 10, chunk header 4, checksum 4, data 2: 20 bytes. The writer is neither
    // flushed nor closed first, so Write itself must have sent them.
    std::array<std::byte, 10 + 4 + 4 + 2> wire;
    CO_ASSERT_TRUE(co_await ReadFull(*b, wire));
    std::string s(reinterpret_cast<const char*>(wire.data()), wire.size());
    EXPECT_EQ(s.substr(0, 10), std::string("\xff\x06\x00\x00sNaPpY", 10));
    // The length 6 covers the checksum and the two data bytes. Explicit string lengths are needed
    // because the literals contain zero bytes.
    EXPECT_EQ(s.substr(10, 4), std::string("\x01\x06\x00\x00", 4));  // stored as is: too short to gain
    EXPECT_EQ(s.substr(18), "hi");
  }(a, b));
}

// Builds a chunk as a type byte, a 24-bit little-endian body length and the body. The length is
// taken from the body, so cases with a false length write their header by hand.
std::string chunk(std::uint8_t type, std::string body) {
  std::uint32_t n = body.size();
  return std::string{char(type), char(n), char(n >> 8), char(n >> 16)} + body;
}
// The length counts the checksum too: "ok" gives 06 00 00. A bad checksum is off by one, leaving
// the rest of the chunk valid.
std::string uncompressed(std::string data, bool good_crc = true) {
  std::uint32_t crc = MaskedCrc32c(Bytes(data)) + (good_crc ? 0 : 1);
  return chunk(0x01, std::string{char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)} + data);
}

TEST(Compression, BadInputEndsTheStreamWithAKeptError) {
  const std::string magic("\xff\x06\x00\x00sNaPpY", 10);
  struct Case { const char* name; std::string wire; std::string want_data; const char* want_error; };
  // The oversized length ff ff 01 reads as 0x01ffff, or 131071. The mid-chunk case keeps 7 of 13
  // bytes: a header announcing 9 and only 3 of them.
  std::vector<Case> cases = {
      {"good with padding and skippable", magic + chunk(0xfe, "xx") + chunk(0x80, "y") + uncompressed("ok"), "ok", "EOF"},
      {"no stream identifier", uncompressed("ok"), "", "snappy: corrupt input"},
      {"bad checksum", magic + uncompressed("ok", false), "", "snappy: corrupt input"},
      {"reserved unskippable type", magic + chunk(0x02, "zz"), "", "snappy: unsupported input"},
      {"garbage compressed body", magic + chunk(0x00, std::string("\0\0\0\0\xff\xff\xff\xff\x0f", 9)), "", "snappy: corrupt input"},
      {"length beyond any chunk", magic + std::string("\x00\xff\xff\x01", 4), "", "snappy: corrupt input"},
      {"peer stops mid-chunk", magic + uncompressed("hello").substr(0, 7), "", "snappy: corrupt input"},
      {"peer stops mid-header", magic + std::string("\x01\x05", 2), "", "snappy: corrupt input"},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor());
    RunCoroutine(ioc, [](ConnPtr a, ConnPtr b, Case c) -> asio::awaitable<void> {
      CO_ASSERT_TRUE(co_await a->Write(Bytes(c.wire)));
      (void)a->Close();
      auto r = WithCompression(b);
      std::string got;
      std::array<std::byte, 64> buf;
      Error last;
      for (;;) {
        auto n = co_await r->Read(buf);
        if (!n) {
          last = n.error();
          break;
        }
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      EXPECT_EQ(got, c.want_data) << c.name;
      EXPECT_EQ(last.Text(), c.want_error) << c.name;
      auto again = co_await r->Read(buf);
      // An unexpected success turns into an empty text, which matches no expected error and so
      // fails.
      EXPECT_EQ(again ? "" : again.error().Text(), c.want_error) << c.name << " (kept)";
    }(a, b, c));
  }
}

}  // namespace
}  // namespace kyr::engine::test
