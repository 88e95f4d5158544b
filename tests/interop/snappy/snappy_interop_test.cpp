// Our snappy framing against the reference Go reader and writer.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "engine/io/compression.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"
#include "support/temp_dir.h"

namespace kyr::engine {
namespace {

using kyr::test::RunCoroutine;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
// The temporary stream closes at the end of the statement, so the file is complete before a peer
// reads it.
void spit(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Switches kind every 70000 bytes. The largest size used, 1048579, gives 15 runs, the last one
// shorter, while the sizes up to 65536 are all text-like.
std::string sample(std::size_t n) {
  std::mt19937 rng(3);
  std::string s(n, '\0');
  // Half text-like (compresses), half random (stored as is).
  for (std::size_t i = 0; i < n; ++i) s[i] = (i / 70000) % 2 ? static_cast<char>(rng()) : "keloway "[rng() % 8];
  return s;
}

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Frames `data` with our writer (in uneven writes) and collects the wire bytes.
std::string encodeOurs(const std::string& data) {
  asio::io_context ioc;
  // One coroutine writes everything before it reads anything, so the pair has to buffer the whole
  // wire stream.
  auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor(), {.capacity = 64 << 20});
  // The data is passed as parameters, which the coroutine frame keeps, rather than as captures,
  // which live in the temporary lambda object.
  return RunCoroutine(ioc, [](ConnPtr a, ConnPtr b, std::string data) -> asio::awaitable<std::string> {
    auto w = WithCompression(a);
    // Writes grow as 1, 4, 13, 40 and so on, and substr clips the last one. Size 5 gives writes of
    // 1 and 4 bytes; size 0 gives no write, only the Close.
    for (std::size_t off = 0, step = 1; off < data.size(); off += step, step = step * 3 + 1) {
      EXPECT_TRUE(co_await w->Write(bytes(std::string_view(data).substr(off, step))));
    }
    (void)w->Close();
    std::string out;
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await b->Read(buf);
      if (!n) co_return out;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }(a, b, data));
}

std::string decodeOurs(const std::string& wire) {
  asio::io_context ioc;
  auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor(), {.capacity = 64 << 20});
  return RunCoroutine(ioc, [](ConnPtr a, ConnPtr b, std::string wire) -> asio::awaitable<std::string> {
    EXPECT_TRUE(co_await a->Write(bytes(wire)));
    (void)a->Close();
    auto r = WithCompression(b);
    std::string out;
    // Smaller than the 65536 bytes that a snappy chunk may hold, so one decoded chunk has to be
    // handed out over several reads.
    std::vector<std::byte> buf(10000);
    for (;;) {
      auto n = co_await r->Read(buf);
      if (!n) {
        // The stream must end in a plain end of file; a framing error would also end the loop, but
        // with another text.
        EXPECT_EQ(n.error().Text(), "EOF");
        co_return out;
      }
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }(a, b, wire));
}

TEST(SnappyInterop, BothDirectionsWithTheReference) {
  kyr::test::TempDir dir;
  auto in = dir.Path() / "in", out = dir.Path() / "out";
  const std::string peer = KYR_SNAPPY_PEER;
  // Covers no data, a tiny input, exactly one chunk of the largest size, and many chunks with an
  // uneven end.
  for (std::size_t size : {std::size_t(0), std::size_t(5), std::size_t(65536), std::size_t(1 << 20) + 3}) {
    std::string data = sample(size);
    spit(in, encodeOurs(data));
    ASSERT_EQ(std::system((peer + " decode <" + in.string() + " >" + out.string()).c_str()), 0);
    EXPECT_TRUE(slurp(out) == data) << "reference reader, size " << size;

    spit(in, data);
    ASSERT_EQ(std::system((peer + " encode <" + in.string() + " >" + out.string()).c_str()), 0);
    EXPECT_TRUE(decodeOurs(slurp(out)) == data) << "reference writer, size " << size;
  }
}

}  // namespace
}  // namespace kyr::engine
