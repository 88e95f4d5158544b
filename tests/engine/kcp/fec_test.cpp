// The FEC framing: the datagram layout, recovery through a lossy channel, the sequence wrap and
// what the decoder does with datagrams it must not trust.
#include "engine/net/kcp/fec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <set>

namespace kyr::engine::kcp {
namespace {

constexpr int kData = 10;
constexpr int kParity = 3;
constexpr int kTotal = kData + kParity;

using Bytes = std::vector<std::byte>;

std::uint32_t U32(const Bytes& b, std::size_t at = 0) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}
std::uint16_t U16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) | std::to_integer<unsigned>(b[at + 1]) << 8);
}

// A KCP payload that names itself in its first four bytes.
Bytes Payload(std::uint32_t id, std::size_t size, std::mt19937& rng) {
  Bytes p(std::max<std::size_t>(size, 4));
  for (auto& b : p) b = static_cast<std::byte>(rng());
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>((id >> (8 * i)) & 0xff);
  return p;
}

// The payload with room for the FEC header in front.
Bytes Framed(const Bytes& payload) {
  Bytes d(kFecHeaderSizePlus2);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// Runs payloads through an encoder and gives every datagram it sends, data and parity in order.
std::vector<Bytes> EncodeAll(FecEncoder& enc, const std::vector<Bytes>& payloads) {
  std::vector<Bytes> out;
  for (const auto& p : payloads) {
    Bytes d = Framed(p);
    auto parity = enc.Encode(d);
    out.push_back(d);
    for (const auto& q : parity) out.push_back(q);
  }
  return out;
}

struct Receiver {
  FecDecoder dec{kData, kParity};
  std::vector<Bytes> recovered;
  void Feed(const Bytes& d, std::uint32_t now = 0) {
    dec.Decode(d, now, [&](std::span<const std::byte> r) { recovered.emplace_back(r.begin(), r.end()); });
  }
};

TEST(Fec, LaysOutDataAndParityDatagrams) {
  FecEncoder enc(kData, kParity);
  std::mt19937 rng(1);
  std::vector<Bytes> payloads;
  for (int i = 0; i < kData; ++i) payloads.push_back(Payload(i, 50 + 97 * i, rng));
  auto out = EncodeAll(enc, payloads);
  ASSERT_EQ(out.size(), std::size_t{kTotal});

  auto codec = ReedSolomon::New(kData, kParity);
  std::size_t longest = 0;
  std::vector<Bytes> shards;
  for (int i = 0; i < kData; ++i) {
    const Bytes& d = out[i];
    EXPECT_EQ(U32(d), std::uint32_t(i));
    EXPECT_EQ(U16(d, 4), kFecTypeData);
    EXPECT_EQ(U16(d, 6), payloads[i].size() + 2);  // the size counts itself
    EXPECT_TRUE(std::equal(payloads[i].begin(), payloads[i].end(), d.begin() + 8));
    shards.emplace_back(d.begin() + 6, d.end());
    longest = std::max(longest, shards.back().size());
  }
  for (auto& s : shards) s.resize(longest);
  shards.resize(kTotal, Bytes(longest));
  std::vector<std::span<std::byte>> spans(shards.begin(), shards.end());
  ASSERT_TRUE(codec->Encode(spans));
  for (int k = 0; k < kParity; ++k) {
    const Bytes& p = out[kData + k];
    EXPECT_EQ(U32(p), std::uint32_t(kData + k));
    EXPECT_EQ(U16(p, 4), kFecTypeParity);
    ASSERT_EQ(p.size(), kFecHeaderSize + longest);
    EXPECT_TRUE(std::equal(shards[kData + k].begin(), shards[kData + k].end(), p.begin() + 6)) << "parity " << k;
  }
  EXPECT_EQ(enc.NextSequence(), std::uint32_t(kTotal));
}

// A channel that drops, duplicates and reorders: whenever a group got any ten of its datagrams
// through, every data datagram of it arrives or is rebuilt, and nothing rebuilt is wrong.
TEST(Fec, RecoversThroughALossyReorderingChannel) {
  std::mt19937 rng(20261217);
  constexpr int kPayloads = 3000;
  std::vector<Bytes> payloads;
  for (int i = 0; i < kPayloads; ++i) payloads.push_back(Payload(i, 20 + rng() % 1380, rng));
  FecEncoder enc(kData, kParity);
  auto sent = EncodeAll(enc, payloads);

  std::vector<Bytes> wire;
  std::bernoulli_distribution drop(0.08), dup(0.05);
  for (const auto& d : sent) {
    if (drop(rng)) continue;
    wire.push_back(d);
    if (dup(rng)) wire.push_back(d);
  }
  for (std::size_t i = 0; i + 4 < wire.size(); i += 2) std::swap(wire[i], wire[i + rng() % 4]);  // local reordering

  Receiver rx;
  std::set<std::uint32_t> delivered;
  std::map<std::uint32_t, std::set<std::uint32_t>> arrived_by_group;
  for (const auto& d : wire) {
    const std::uint32_t seq = U32(d);
    arrived_by_group[seq / kTotal].insert(seq);
    if (U16(d, 4) == kFecTypeData) delivered.insert(U32(d, 8));
    rx.Feed(d);
    EXPECT_LE(rx.dec.HeldDatagrams(), kFecRxGroups * kTotal);
  }
  std::set<std::uint32_t> rebuilt;
  for (const auto& r : rx.recovered) {
    ASSERT_GE(r.size(), 4u);
    const std::uint32_t id = U32(r);
    ASSERT_LT(id, std::uint32_t(kPayloads));
    EXPECT_EQ(r, payloads[id]) << "payload " << id;
    rebuilt.insert(id);
  }
  int expected_complete = 0, lost = 0, lost_rebuilt = 0;
  for (int id = 0; id < kPayloads; ++id) {
    const auto group = static_cast<std::uint32_t>(id / kData);
    if (!delivered.contains(id)) {
      ++lost;
      if (rebuilt.contains(id)) ++lost_rebuilt;
    }
    if (arrived_by_group[group].size() >= kData) {
      EXPECT_TRUE(delivered.contains(id) || rebuilt.contains(id)) << "payload " << id;
      ++expected_complete;
    }
  }
  EXPECT_EQ(rx.dec.Stats().recovered, rx.recovered.size());
  EXPECT_EQ(rx.dec.Stats().errors, 0u);
  EXPECT_GT(lost_rebuilt, lost * 8 / 10);
  std::cout << "lost " << lost << " of " << kPayloads << ", rebuilt " << lost_rebuilt << " of them (" << rebuilt.size()
            << " with late arrivals), groups with ten datagrams " << expected_complete / kData << ", short "
            << rx.dec.Stats().short_groups << ", parity " << rx.dec.Stats().parity_received << "\n";
}

// Numbering wraps after the last parity datagram below paws; recovery works on both sides of
// the wrap even when the old group's parity arrives after the new group's data.
TEST(Fec, WrapsSequenceAtPaws) {
  FecEncoder enc(kData, kParity);
  const std::uint32_t paws = 0xffffffffu / kTotal * kTotal;
  EXPECT_EQ(enc.Paws(), paws);
  enc.StartAt(paws - 5);  // inside the last group: starts at its beginning
  EXPECT_EQ(enc.NextSequence(), paws - kTotal);
  std::mt19937 rng(3);
  std::vector<Bytes> payloads;
  for (int i = 0; i < 2 * kData; ++i) payloads.push_back(Payload(i, 100 + 10 * i, rng));
  auto sent = EncodeAll(enc, payloads);
  ASSERT_EQ(sent.size(), std::size_t{2 * kTotal});
  EXPECT_EQ(U32(sent[kTotal - 1]), paws - 1);
  EXPECT_EQ(U32(sent[kTotal]), 0u);
  EXPECT_EQ(enc.NextSequence(), std::uint32_t(kTotal));

  // Old group's data, new group's data, then the old parity; one data loss in each group.
  std::vector<Bytes> wire;
  for (int i = 0; i < kData; ++i)
    if (i != 3) wire.push_back(sent[i]);
  for (int i = kTotal; i < kTotal + kData; ++i)
    if (i != kTotal + 6) wire.push_back(sent[i]);
  for (int i = kData; i < kTotal; ++i) wire.push_back(sent[i]);
  wire.push_back(sent[kTotal + kData]);
  Receiver rx;
  for (const auto& d : wire) rx.Feed(d);
  ASSERT_EQ(rx.recovered.size(), 2u);
  EXPECT_EQ(rx.recovered[0], payloads[3]);
  EXPECT_EQ(rx.recovered[1], payloads[kData + 6]);
}

Bytes Raw(std::uint32_t seq, std::uint16_t type, std::size_t size) {
  Bytes d(size);
  for (int i = 0; i < 4 && std::size_t(i) < size; ++i) d[i] = static_cast<std::byte>((seq >> (8 * i)) & 0xff);
  if (size > 5) {
    d[4] = static_cast<std::byte>(type & 0xff);
    d[5] = static_cast<std::byte>(type >> 8);
  }
  if (size > 7) d[6] = static_cast<std::byte>(size - 6);  // a plausible size field
  return d;
}

std::vector<Bytes> OneGroup(std::uint32_t first) {
  FecEncoder enc(kData, kParity);
  enc.StartAt(first);
  std::mt19937 rng(first);
  std::vector<Bytes> payloads;
  for (int i = 0; i < kData; ++i) payloads.push_back(Payload(i, 60, rng));
  return EncodeAll(enc, payloads);
}

// Datagrams the decoder must refuse or ignore without holding more than it may.
TEST(Fec, HandlesUntrustedDatagrams) {
  const auto group = OneGroup(0);
  const auto late_group = OneGroup(13 * 1000);
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    std::uint64_t errors;
    std::size_t held;
    std::uint64_t recovered;
  };
  std::vector<Bytes> finished(group.begin() + 1, group.end());  // data 0 lost, rebuilt
  finished.push_back(group[0]);                                  // then arrives late
  finished.push_back(group[kData]);                              // with a duplicate parity
  std::vector<Bytes> gone{group[kData], group[kData + 1]};       // parity of a group long gone
  gone.insert(gone.end(), late_group.begin(), late_group.end());
  const std::vector<Case> cases = {
      {"shorter than the header and size", {Raw(0, kFecTypeData, 7)}, 1, 0, 0},
      {"longer than any datagram", {Raw(0, kFecTypeData, kMaxDatagram + 1)}, 1, 0, 0},
      {"parity longer than any datagram", {Raw(10, kFecTypeParity, kMaxDatagram + 1)}, 1, 0, 0},
      {"unknown type", {Raw(0, 0xf3, 20)}, 1, 0, 0},
      {"parity type in a data slot", {Raw(0, kFecTypeParity, 20)}, 1, 0, 0},
      {"data type in a parity slot", {Raw(10, kFecTypeData, 20)}, 1, 0, 0},
      {"duplicate", {group[0], group[0], group[kData], group[kData]}, 0, 2, 0},
      {"absurd sequence numbers",
       {Raw(0xffffffffu, 0xffffffffu % kTotal < kData ? kFecTypeData : kFecTypeParity, 30),
        Raw(0x80000000u, 0x80000000u % kTotal < kData ? kFecTypeData : kFecTypeParity, 30), group[0]},
       0, 3, 0},
      {"late datagrams of a finished group", finished, 0, 0, 1},
      {"parity of a group long gone", gone, 0, 2, 0},
  };
  for (const auto& c : cases) {
    Receiver rx;
    for (const auto& d : c.datagrams) rx.Feed(d);
    EXPECT_EQ(rx.dec.Stats().errors, c.errors) << c.name;
    EXPECT_EQ(rx.dec.HeldDatagrams(), c.held) << c.name;
    EXPECT_EQ(rx.dec.Stats().recovered, c.recovered) << c.name;
  }
}

// A rebuilt shard whose size field does not fit it is counted as an error, not handed out.
TEST(Fec, RejectsRebuiltShardsWithBadSizes) {
  constexpr std::size_t kLen = 100;
  std::vector<Bytes> shards(kTotal, Bytes(kLen));
  std::mt19937 rng(9);
  for (int i = 0; i < kData; ++i) {
    for (auto& b : shards[i]) b = static_cast<std::byte>(rng());
    shards[i][0] = static_cast<std::byte>(50);  // size field: 48 payload bytes
    shards[i][1] = std::byte{0};
  }
  shards[3][0] = std::byte{1};   // below the size field's own two bytes
  shards[4][0] = std::byte{0};   // larger than the shard
  shards[4][1] = std::byte{0x13};
  auto codec = ReedSolomon::New(kData, kParity);
  std::vector<std::span<std::byte>> spans(shards.begin(), shards.end());
  ASSERT_TRUE(codec->Encode(spans));

  Receiver rx;
  for (std::uint32_t k = 0; k < kTotal; ++k) {
    if (k == 3 || k == 4 || k == 6) continue;
    Bytes d = Raw(k, k < kData ? kFecTypeData : kFecTypeParity, kFecHeaderSize);
    d.insert(d.end(), shards[k].begin(), shards[k].end());
    rx.Feed(d);
  }
  EXPECT_EQ(rx.dec.Stats().errors, 2u);
  ASSERT_EQ(rx.recovered.size(), 1u);
  EXPECT_TRUE(std::equal(rx.recovered[0].begin(), rx.recovered[0].end(), shards[6].begin() + 2, shards[6].begin() + 50));
  EXPECT_EQ(rx.recovered[0].size(), 48u);
}

// The queue stays within its bound whatever arrives, and old entries expire.
TEST(Fec, BoundsAndExpiresItsQueue) {
  Receiver flood;
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t seq = (i % 3 == 0) ? rng() : rng() % 5000;
    const auto type = static_cast<std::uint16_t>(rng() % 4 == 0 ? rng() : (seq % kTotal < kData ? kFecTypeData : kFecTypeParity));
    Bytes d = Raw(seq, type, kFecHeaderSizePlus2 + rng() % 1400);
    for (std::size_t k = 6; k < d.size(); ++k) d[k] = static_cast<std::byte>(rng());
    flood.Feed(d, static_cast<std::uint32_t>(i));
    ASSERT_LE(flood.dec.HeldDatagrams(), kFecRxGroups * kTotal);
  }

  Receiver rx;
  const auto group = OneGroup(0);
  for (int i = 0; i < 5; ++i) rx.Feed(group[i], 1000);
  EXPECT_EQ(rx.dec.HeldDatagrams(), 5u);
  rx.Feed(OneGroup(13 * 5)[0], 1000 + kFecExpireMs);
  EXPECT_EQ(rx.dec.HeldDatagrams(), 6u);  // not yet older than the limit
  rx.Feed(OneGroup(13 * 6)[0], 1001 + kFecExpireMs);
  EXPECT_EQ(rx.dec.HeldDatagrams(), 2u);
  EXPECT_EQ(rx.dec.Stats().short_groups, 5u);
}

}  // namespace
}  // namespace kyr::engine::kcp
