// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11d, generator 2) with the
// coding matrix built from a Vandermonde matrix times the inverse of its top square: the
// same matrix, and so the same parity bytes, as the common Go implementation's default.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/result.h"
#include "engine/net/kcp/gf256.h"

namespace kyr::engine::kcp {

class ReedSolomon {
 public:
  // 1 <= data_shards, 1 <= parity_shards, data_shards + parity_shards <= 256.
  static Result<ReedSolomon> New(int data_shards, int parity_shards);

  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }

  // `shards` holds DataShards() + ParityShards() spans of one size: the data shards are read,
  // the parity shards are written.
  Result<void> Encode(std::span<const std::span<std::byte>> shards) const;

  // Rebuilds the missing data shards (parity shards are not rebuilt). `present[i]` says whether
  // shards[i] holds received bytes; every span has the same size, missing ones included (their
  // bytes are overwritten). Fails when fewer than DataShards() shards are present.
  Result<void> ReconstructData(std::span<const std::span<std::byte>> shards, std::span<const bool> present) const;

 // The vector kernel to use; tests pick the portable one to compare the two.
  void SetKernel(gf::Kernel kernel) { kernel_ = kernel; }
  gf::Kernel Kernel() const { return kernel_; }

 private:
  // The shards a decoding reads from, one bit each.
  using RowSet = std::array<std::uint64_t, 4>;
  // Decoding matrices by the rows they read from, so a loss pattern is inverted once.
  struct DecodeCache {
    std::mutex mutex;
    std::map<RowSet, std::shared_ptr<const gf::CodingMatrix>> matrices;
  };

  ReedSolomon(int data, int parity, std::vector<std::uint8_t> matrix);

  Result<std::shared_ptr<const gf::CodingMatrix>> DecodeMatrix(const RowSet& rows) const;

  int data_;
  int parity_;
  // (data + parity) rows of `data` columns, row-major; the top rows are the identity.
  std::vector<std::uint8_t> matrix_;
  gf::CodingMatrix parity_rows_;
  gf::Kernel kernel_;
  std::unique_ptr<DecodeCache> cache_ = std::make_unique<DecodeCache>();
};

}  // namespace kyr::engine::kcp
