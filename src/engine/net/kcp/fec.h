// Forward error correction framing of KCP datagrams, byte-compatible with the common Go KCP
// library: every datagram starts with a 6-byte header, a 32-bit little-endian sequence number
// and a 16-bit type (0xf1 data, 0xf2 parity). A data datagram then carries a 16-bit size (which
// counts itself) and the KCP bytes; after every `data` data datagrams come `parity` parity
// datagrams, coded over the data datagrams' bytes from the size field on, zero-padded to the
// longest. Sequence numbers count data and parity together, so a group of data + parity
// datagrams starts at a multiple of their sum, and wrap at the largest such multiple below 2^32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "engine/net/kcp/reed_solomon.h"

namespace kyr::engine::kcp {

inline constexpr std::size_t kFecHeaderSize = 6;
inline constexpr std::size_t kFecHeaderSizePlus2 = kFecHeaderSize + 2;
inline constexpr std::uint16_t kFecTypeData = 0xf1;
inline constexpr std::uint16_t kFecTypeParity = 0xf2;
// Received datagrams older than this are given up for recovery.
inline constexpr std::uint32_t kFecExpireMs = 60000;
// The decoder keeps at most this many groups' worth of datagrams.
inline constexpr std::size_t kFecRxGroups = 3;
// No datagram is larger.
inline constexpr std::size_t kMaxDatagram = 1500;

class FecEncoder {
 public:
  FecEncoder(int data_shards, int parity_shards);

  // `datagram` starts with kFecHeaderSizePlus2 bytes reserved for the header, followed by the
  // KCP bytes; the header is filled in place. When this datagram completes a group, gives the
  // group's parity datagrams (valid until the next call), else an empty span.
  std::span<const std::vector<std::byte>> Encode(std::span<std::byte> datagram);

  // The sequence number the next datagram gets; a group starts at a multiple of data + parity.
  std::uint32_t NextSequence() const { return next_; }
  // Resumes numbering at the start of the group holding `seq` (a fresh encoder starts at 0);
  // the data collected for an unfinished group is dropped.
  void StartAt(std::uint32_t seq);
  std::uint32_t Paws() const { return paws_; }

 private:
  ReedSolomon codec_;
  int data_;
  std::uint32_t next_ = 0;
  std::uint32_t paws_;
  // The current group's data shards from the size field on, and its longest.
  std::vector<std::vector<std::byte>> shards_;
  int count_ = 0;
  std::size_t max_size_ = 0;
  std::vector<std::vector<std::byte>> parity_out_;
};

struct FecStats {
  std::uint64_t parity_received = 0;
  std::uint64_t recovered = 0;       // data shards rebuilt from parity
  std::uint64_t errors = 0;          // malformed datagrams or rebuilt shards with a bad size
  std::uint64_t short_groups = 0;    // data shards given up unrecovered
};

class FecDecoder {
 public:
  FecDecoder(int data_shards, int parity_shards);

  // Takes one received datagram that starts with an FEC header (the caller has checked its
  // type and that it is at least kFecHeaderSizePlus2 long). For every data shard of its group
  // that this datagram makes recoverable, calls `recovered` with the rebuilt KCP bytes (the size
  // field already applied). Duplicates are ignored. `now_ms` is the caller's millisecond clock.
  void Decode(std::span<const std::byte> datagram, std::uint32_t now_ms,
              const std::function<void(std::span<const std::byte>)>& recovered);

  const FecStats& Stats() const { return stats_; }
  std::size_t HeldDatagrams() const { return rx_.size(); }

 private:
  struct Shard {
    std::uint32_t seqid;
    std::uint16_t type;
    std::uint32_t ts;
    std::vector<std::byte> bytes;  // from the size field (data) or parity bytes on
  };

  // Gives up the entries held longer than kFecExpireMs, counting the data shards among them.
  void DropExpired(std::uint32_t now_ms);
  bool RecentlyDone(std::uint32_t group) const;
  void MarkDone(std::uint32_t group);

  ReedSolomon codec_;
  int data_;
  int total_;
  std::deque<Shard> rx_;  // ordered by sequence number
  FecStats stats_;
  // Groups completed or recovered lately: their late datagrams can only be duplicates of what
  // was delivered, so they are not held.
  std::array<std::uint32_t, 2 * kFecRxGroups> done_{};
  std::array<bool, 2 * kFecRxGroups> done_valid_{};
  std::size_t done_next_ = 0;
  // Reused buffers for rebuilding a group.
  std::vector<std::vector<std::byte>> scratch_;
};

}  // namespace kyr::engine::kcp
