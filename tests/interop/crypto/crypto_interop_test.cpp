// Our encryption stream against a Go program doing the same derivation and cipher.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "engine/crypto/encryption.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"
#include "support/temp_dir.h"

namespace kyr::engine::crypto {
namespace {

using kyr::test::RunCoroutine;

// Reads in binary mode so no byte is translated. A file that can't be opened gives an empty
// string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void spit(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
// Only a view: the string behind it has to stay alive until the write that uses it has finished.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(CryptoInterop, BothDirectionsWithTheReference) {
  kyr::test::TempDir dir;
  auto in = dir.Path() / "in", out = dir.Path() / "out";
  const std::string peer = std::string(KYR_CRYPTO_PEER);
  const std::string secret = "tok3n with spaces";
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(5);
  std::string data(300001, '\0');
  for (auto& c : data) c = static_cast<char>(rng());

  asio::io_context ioc;
  // The coroutine writes everything before its first read, so the pair must hold the whole stream;
  // with a small capacity the writes would wait forever.
  auto [a, b] = kyr::test::MakeStreamPair(ioc.get_executor(), {.capacity = 64 << 20});
  std::string wire = RunCoroutine(ioc, [](ConnPtr a, ConnPtr b, std::string data, std::string secret) -> asio::awaitable<std::string> {
    auto enc = WithEncryption(a, secret);
    // The pieces don't divide the data evenly: 73 full writes make 299081 bytes and the last one
    // carries 920.
    for (std::size_t off = 0; off < data.size(); off += 4097) {
      EXPECT_TRUE(co_await (*enc)->Write(bytes(std::string_view(data).substr(off, 4097))));
    }
    (void)a->Close();
    std::string out;
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await b->Read(buf);
      if (!n) co_return out;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }(a, b, data, secret));
  spit(in, wire);
  // The secret contains spaces and is quoted for the shell. Both calls read the file in and write
  // the file out, so one string serves both directions.
  const std::string args = " '" + secret + "' " + StreamKeySalt() + " <" + in.string() + " >" + out.string();
  ASSERT_EQ(std::system((peer + " decrypt" + args).c_str()), 0);
  // Compared as a bool, so a mismatch doesn't print 300 kB of binary data.
  EXPECT_TRUE(slurp(out) == data) << "the reference decrypts ours";

  spit(in, data);
  ASSERT_EQ(std::system((peer + " encrypt" + args).c_str()), 0);
  std::string theirs = slurp(out);
  // The encrypted stream is 16 bytes longer than the data, whatever the data's length, so nothing
  // is padded.
  ASSERT_EQ(theirs.size(), data.size() + 16);
  auto [c, d] = kyr::test::MakeStreamPair(ioc.get_executor(), {.capacity = 64 << 20});
  std::string plain = RunCoroutine(ioc, [](ConnPtr c, ConnPtr d, std::string wire, std::string secret) -> asio::awaitable<std::string> {
    EXPECT_TRUE(co_await c->Write(bytes(wire)));
    (void)c->Close();
    auto dec = WithEncryption(d, secret);
    std::string out;
    // Smaller than the stream and unrelated to the size of the write, so decryption has to carry
    // its state from one read to the next.
    std::vector<std::byte> buf(1000);
    for (;;) {
      auto n = co_await (*dec)->Read(buf);
      if (!n) co_return out;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }(c, d, theirs, secret));
  EXPECT_TRUE(plain == data) << "we decrypt the reference";
}

}  // namespace
}  // namespace kyr::engine::crypto
