/*
 * Adds Reed-Solomon parity to a stream of KCP datagrams and uses it to rebuild lost ones at the
 * receiver. Encode numbers each outgoing datagram, keeps a copy until the group is full and then
 * gives back the parity to send. Decode holds arrivals until their group has enough shards,
 * rebuilds the missing data and remembers the group as done. Both sides work out group and slot
 * from the sequence number alone, so they must use the same shard counts.
 */
#include "engine/net/kcp/fec.h"

#include <algorithm>
#include <cstring>

#include "engine/net/kcp/wire_bytes.h"

namespace kyr::engine::kcp {
namespace {


// Sequence numbers compare by their signed distance, so the order survives the wrap.
std::int32_t Diff(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier); }

ReedSolomon MakeCodec(int data_shards, int parity_shards) {
  auto codec = ReedSolomon::New(data_shards, parity_shards);
  return std::move(codec).value();  // the shard counts are the session's own constants
}

}  // namespace

// Dividing before multiplying rounds down to whole groups: with 10 + 3 shards, 4294967295 / 13 *
// 13 = 4294967287.
FecEncoder::FecEncoder(int data_shards, int parity_shards)
    : codec_(MakeCodec(data_shards, parity_shards)),
      data_(data_shards),
      paws_(0xffffffffu / static_cast<std::uint32_t>(data_shards + parity_shards) *
            static_cast<std::uint32_t>(data_shards + parity_shards)),
      shards_(static_cast<std::size_t>(data_shards)),
      parity_out_(static_cast<std::size_t>(parity_shards)) {}

void FecEncoder::StartAt(std::uint32_t seq) {
  // paws_ is a multiple of the group size, so this reduction keeps the position within the group.
  // With 13 per group, 30 then goes back to 26.
  seq %= paws_;
  const auto total = static_cast<std::uint32_t>(data_) + static_cast<std::uint32_t>(parity_out_.size());
  next_ = seq - seq % total;
  count_ = 0;
  max_size_ = 0;
}

std::span<const std::vector<std::byte>> FecEncoder::Encode(std::span<std::byte> datagram) {
  // A datagram without room for the header uses up no sequence number.
  if (datagram.size() < kFecHeaderSizePlus2) return {};
  // | seqid (4) | type (2) | size (2) | KCP bytes (size - 2) |; parity covers size and KCP bytes.
  PutU32(datagram.data(), next_++);
  PutU16(datagram.data() + 4, kFecTypeData);
  auto body = datagram.subspan(kFecHeaderSize);
  // A 108-byte datagram has a body of 102 bytes, which is the size written here, and 100 of them
  // are KCP bytes.
  PutU16(body.data(), static_cast<std::uint16_t>(body.size()));
  shards_[count_].assign(body.begin(), body.end());
  max_size_ = std::max(max_size_, body.size());
  if (++count_ < data_) return {};

  std::array<std::span<std::byte>, 256> spans;
  std::size_t n = 0;
  for (auto& s : shards_) {
    // Only the copies are padded; the datagrams themselves keep their length, so Decode has to pad
    // in the same way.
    s.resize(max_size_, std::byte{0});
    spans[n++] = s;
  }
  for (auto& p : parity_out_) {
    p.resize(kFecHeaderSize + max_size_);
    spans[n++] = std::span(p).subspan(kFecHeaderSize);
  }
  count_ = 0;
  max_size_ = 0;
  if (!codec_.Encode(std::span(spans).first(n))) return {};
  for (auto& p : parity_out_) {
    // With 10 + 3 shards the first group's data takes 0 to 9 and its parity 10 to 12, so the next
    // group starts at 13.
    PutU32(p.data(), next_);
    PutU16(p.data() + 4, kFecTypeParity);
    // The wrap only ever comes after a parity datagram, so groups stay aligned.
    next_ = (next_ + 1) % paws_;
  }
  return parity_out_;
}

FecDecoder::FecDecoder(int data_shards, int parity_shards)
    : codec_(MakeCodec(data_shards, parity_shards)),
      data_(data_shards),
      total_(data_shards + parity_shards),
      scratch_(static_cast<std::size_t>(data_shards + parity_shards)) {}

bool FecDecoder::RecentlyDone(std::uint32_t group) const {
  for (std::size_t i = 0; i < done_.size(); ++i)
    if (done_valid_[i] && done_[i] == group) return true;
  return false;
}

void FecDecoder::MarkDone(std::uint32_t group) {
  done_[done_next_] = group;
  done_valid_[done_next_] = true;
  done_next_ = (done_next_ + 1) % done_.size();
}

void FecDecoder::DropExpired(std::uint32_t now_ms) {
  // The queue is sorted by sequence number, not by age, so all of it is searched. The signed
  // distance survives a clock wrap: a ts of 4294967000 and a now_ms of 200 are 496 ms apart.
  std::erase_if(rx_, [&](const Shard& s) {
    if (Diff(now_ms, s.ts) <= static_cast<std::int32_t>(kFecExpireMs)) return false;
    if (s.type == kFecTypeData) ++stats_.short_groups;
    return true;
  });
}

void FecDecoder::Decode(std::span<const std::byte> datagram, std::uint32_t now_ms,
                        const std::function<void(std::span<const std::byte>)>& recovered) {
  DropExpired(now_ms);
  if (datagram.size() < kFecHeaderSizePlus2 || datagram.size() > kMaxDatagram) {
    ++stats_.errors;
    return;
  }
  const std::uint32_t seqid = GetU32(datagram.data());
  const std::uint16_t type = GetU16(datagram.data() + 4);
  const auto total = static_cast<std::uint32_t>(total_);
  // With 10 + 3 shards, sequence number 36 is in slot 36 % 13 = 10, the first parity slot.
  const bool data_slot = seqid % total < static_cast<std::uint32_t>(data_);
  if (type != (data_slot ? kFecTypeData : kFecTypeParity)) {
    ++stats_.errors;  // an unknown type, or shard counts that differ from the peer's
    return;
  }
  if (type == kFecTypeParity) ++stats_.parity_received;
  const std::uint32_t group = seqid - seqid % total;
  if (RecentlyDone(group)) return;

  // Ordered insertion, searching from the newest; duplicates are dropped.
  auto pos = rx_.end();
  // With 26, 27 and 29 held, 28 steps over 29 and goes in behind 27.
  while (pos != rx_.begin()) {
    auto prev = std::prev(pos);
    if (prev->seqid == seqid) return;
    if (Diff(seqid, prev->seqid) > 0) break;
    pos = prev;
  }
  auto body = datagram.subspan(kFecHeaderSize);
  rx_.insert(pos, Shard{seqid, type, now_ms, std::vector<std::byte>(body.begin(), body.end())});

  int present = 0, present_data = 0;
  std::size_t max_len = 0;
  for (const auto& s : rx_) {
    if (s.seqid - s.seqid % total != group) continue;
    ++present;
    if (s.type == kFecTypeData) ++present_data;
    max_len = std::max(max_len, s.bytes.size());
  }

  int rebuilt = 0;
  std::array<int, 256> rebuilt_index{};
  // As many shards as the group has data are enough: with 10 + 3, nine data and one parity rebuild
  // the tenth.
  if (present_data < data_ && present >= data_) {
    // Shards are coded zero-padded to the group's longest.
    std::array<std::span<std::byte>, 256> spans{};
    std::array<bool, 256> have{};
    // Clearing also removes what an earlier group left in these reused buffers.
    for (auto& s : scratch_) s.assign(max_len, std::byte{0});
    for (const auto& s : rx_) {
      if (s.seqid - s.seqid % total != group) continue;
      const auto k = s.seqid % total;
      std::memcpy(scratch_[k].data(), s.bytes.data(), s.bytes.size());
      have[k] = true;
    }
    for (int k = 0; k < total_; ++k) spans[k] = scratch_[k];
    const auto n = static_cast<std::size_t>(total_);
    if (codec_.ReconstructData(std::span(spans.data(), n), std::span<const bool>(have.data(), n)))
      for (int k = 0; k < data_; ++k)
        if (!have[k]) rebuilt_index[rebuilt++] = k;
  }
  if (present_data == data_ || present >= data_) {
    // This comes before the cap below, which would otherwise count a finished group's data as
    // given up.
    std::erase_if(rx_, [&](const Shard& s) { return s.seqid - s.seqid % total == group; });
    MarkDone(group);
  }
  while (rx_.size() > kFecRxGroups * static_cast<std::size_t>(total_)) {
    if (rx_.front().type == kFecTypeData) ++stats_.short_groups;
    rx_.pop_front();
  }

  // Handed out last, once the decoder's own state is settled.
  for (int i = 0; i < rebuilt; ++i) {
    const auto& shard = scratch_[rebuilt_index[i]];
    // A size of 102 in a 150-byte shard gives 100 KCP bytes from offset 2 and leaves out 48 bytes
    // of padding.
    const std::uint16_t size = GetU16(shard.data());
    if (size < 2 || size > shard.size()) {
      ++stats_.errors;
      continue;
    }
    ++stats_.recovered;
    // The span points into scratch_, so the callback must be done with the bytes before Decode
    // runs again.
    recovered(std::span(shard).subspan(2, size - 2u));
  }
}

}  // namespace kyr::engine::kcp
