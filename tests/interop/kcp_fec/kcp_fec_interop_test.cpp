// Our erasure code and FEC framing against the Go KCP library and its Reed-Solomon code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "engine/net/kcp/fec.h"
#include "support/output_process.h"

namespace kyr::engine::kcp {
namespace {

using kyr::test::OutputProcess;
using kyr::test::ShellOutput;
using Bytes = std::vector<std::byte>;

// Must equal the 10/3 setting of the reference peer. In a group, indices 0 to 9 are data shards
// and 10 to 12 are parity.
constexpr int kData = 10;
constexpr int kParity = 3;
constexpr int kTotal = kData + kParity;

// Reads the first four bytes as little-endian, so 01 02 00 00 gives 513. The caller must make sure
// that four bytes are there.
std::uint32_t U32(const Bytes& b) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(b[i]) << (8 * i);
  return v;
}
// Little-endian as well: bytes 34 12 give 0x1234.
std::uint16_t U16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) | std::to_integer<unsigned>(b[at + 1]) << 8);
}

// The Go library's parity for each group of ten shards (all of one size within a group).
std::vector<std::vector<Bytes>> GoParity(const std::vector<std::vector<Bytes>>& groups) {
  // The process id keeps test processes that run at the same time from sharing an input file.
  auto input = std::filesystem::temp_directory_path() / ("rs_peer_in." + std::to_string(::getpid()));
  {
    // The inner scope closes the file, and so flushes it, before the shell command reads it.
    std::ofstream f(input, std::ios::binary);
    for (const auto& g : groups) {
      // Only the first shard's size is written, as four little-endian bytes ahead of the ten
      // shards, so shards of unequal size would shift all that follows.
      const auto size = static_cast<std::uint32_t>(g[0].size());
      char len[4];
      for (int i = 0; i < 4; ++i) len[i] = static_cast<char>((size >> (8 * i)) & 0xff);
      f.write(len, 4);
      for (const auto& s : g) f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
    }
  }
  std::string out = ShellOutput(std::string(KYR_RS_PEER) + " encode < " + input.string());
  std::filesystem::remove(input);
  std::vector<std::vector<Bytes>> parity;
  std::size_t at = 0;
  for (const auto& g : groups) {
    auto& p = parity.emplace_back();
    for (int k = 0; k < kParity; ++k) {
      // Parity comes back without lengths, three shards per group in order: a group of size 17
      // takes 51 bytes. Output that is too short gives an empty list, which the caller's size
      // check catches.
      if (at + g[0].size() > out.size()) return {};
      auto* b = reinterpret_cast<const std::byte*>(out.data() + at);
      p.emplace_back(b, b + g[0].size());
      at += g[0].size();
    }
  }
  return parity;
}

TEST(KcpFecInterop, ParityMatchesGoReedSolomon) {
  std::mt19937 rng(42);
  std::vector<std::vector<Bytes>> groups;
  // Sizes 1 to 31 are shorter than a 32-byte vector, and 100, 1350 and 1500 leave a remainder
  // after whole vectors, so the tail handling of the kernels is exercised too.
  for (std::size_t size : {1, 2, 17, 31, 64, 100, 1350, 1500, 4096}) {
    auto& g = groups.emplace_back();
    for (int i = 0; i < kData; ++i) {
      auto& s = g.emplace_back(size);
      for (auto& b : s) b = static_cast<std::byte>(rng());
    }
  }
  auto want = GoParity(groups);
  ASSERT_EQ(want.size(), groups.size());
  auto codec = ReedSolomon::New(kData, kParity);
  ASSERT_TRUE(codec);
  for (auto kernel : {gf::Kernel::kPortable, gf::Kernel::kAvx2, gf::Kernel::kGfni256, gf::Kernel::kGfni}) {
    // Kernels that this processor lacks are skipped, so the set under test depends on the machine.
    if (!gf::Supported(kernel)) continue;
    codec->SetKernel(kernel);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      // A fresh copy for each kernel, extended by three zeroed parity shards; otherwise parity
      // left by the previous kernel could make a kernel that writes nothing pass.
      auto shards = groups[g];
      shards.resize(kTotal, Bytes(groups[g][0].size()));
      std::vector<std::span<std::byte>> spans(shards.begin(), shards.end());
      ASSERT_TRUE(codec->Encode(spans));
      for (int k = 0; k < kParity; ++k)
        EXPECT_EQ(shards[kData + k], want[g][k]) << "kernel " << static_cast<int>(kernel) << " size " << groups[g][0].size()
                                                  << " parity " << k;
    }
  }
}

// A KCP session of the Go library with 10/3 FEC sends to our socket; we drop up to three data
// datagrams per group and our decoder must rebuild exactly the KCP bytes it lost.
TEST(KcpFecInterop, DecoderRebuildsDatagramsOfGoSessions) {
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is zero, so the system picks a free one, and getsockname then reads it back
  // for the peer's command line.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The test needs every datagram of the first eight groups, so a large buffer is requested to
  // hold bursts that arrive faster than the loop reads.
  int rcvbuf = 8 << 20;
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // Without a receive timeout the capture loop would wait forever once the peer stopped sending.
  timeval timeout{5, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  constexpr int kGroups = 8;
  // Started only after the bind, so that its first datagram finds an open socket.
  OutputProcess peer(std::string(KYR_RS_PEER) + " dial " + std::to_string(ntohs(addr.sin_port)) + " 30");
  std::map<std::uint32_t, Bytes> captured;
  while (captured.size() < std::size_t{kGroups * kTotal}) {
    Bytes buf(2048);
    ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    buf.resize(static_cast<std::size_t>(n));
    ASSERT_GE(buf.size(), kFecHeaderSizePlus2);
    // The key is the sequence number, so later copies of a datagram are ignored and those from 104
    // (8 groups of 13) up are left out. std::move only casts here; the buffer is moved inside
    // emplace, after U32 has read it.
    if (U32(buf) < kGroups * kTotal) captured.emplace(U32(buf), std::move(buf));
  }
  ::close(sock);
  peer.Wait();
  ASSERT_EQ(captured.size(), std::size_t{kGroups * kTotal}) << "datagrams captured from the Go session";

  // One list per group with the data shards to drop. None has more than kParity entries, the most
  // that three parity shards can rebuild, and each is in ascending order.
  const std::vector<std::vector<int>> losses = {{0}, {9}, {1, 2}, {0, 5, 9}, {3, 4, 7}, {2, 6}, {8}, {0, 1, 2}};
  FecDecoder dec(kData, kParity);
  std::vector<Bytes> want, got;
  for (int g = 0; g < kGroups; ++g) {
    for (int k = 0; k < kTotal; ++k) {
      // Sequence numbers run through the groups without gaps: group 2, shard 5 is datagram 31.
      const Bytes& d = captured.at(static_cast<std::uint32_t>(g * kTotal + k));
      EXPECT_EQ(U16(d, 4), k < kData ? kFecTypeData : kFecTypeParity);
      if (std::ranges::find(losses[g], k) != losses[g].end()) {
        // The length field at offset 6 counts itself and the KCP bytes, so adding the header size
        // gives the whole datagram.
        EXPECT_EQ(U16(d, 6) + kFecHeaderSize, d.size());
        want.emplace_back(d.begin() + kFecHeaderSizePlus2, d.end());
        continue;
      }
      dec.Decode(d, 0, [&](std::span<const std::byte> r) { got.emplace_back(r.begin(), r.end()); });
    }
  }
  // Compares the order too: within a group the decoder must hand back lost shards by ascending
  // index.
  EXPECT_EQ(got, want);
  EXPECT_EQ(dec.Stats().errors, 0u);
}

}  // namespace
}  // namespace kyr::engine::kcp
