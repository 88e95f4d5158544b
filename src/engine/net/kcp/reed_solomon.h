// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11d, generator 2) with the
// coding matrix built from a Vandermonde matrix times the inverse of its top square: the
// same matrix, and so the same parity bytes, as the common Go implementation's default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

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

 private:
  ReedSolomon(int data, int parity, std::vector<std::uint8_t> matrix)
      : data_(data), parity_(parity), matrix_(std::move(matrix)) {}

  int data_;
  int parity_;
  // (data + parity) rows of `data` columns, row-major; the top rows are the identity.
  std::vector<std::uint8_t> matrix_;
};

}  // namespace kyr::engine::kcp
