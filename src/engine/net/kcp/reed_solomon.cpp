/*
 * Rebuilds lost data shards from parity with a Reed-Solomon code over bytes. New builds a matrix
 * whose top is the identity, Encode applies the rows below it to fill the parity shards, and
 * ReconstructData applies an inverse of the rows that arrived. Those inverses are cached by loss
 * pattern behind a mutex, while the gf kernel does the bulk arithmetic.
 */
#include "engine/net/kcp/reed_solomon.h"

#include <array>
#include <string>

namespace kyr::engine::kcp {
namespace {

// More loss patterns than a session meets; beyond this the cache starts over.
constexpr std::size_t kMaxCachedPatterns = 256;

// Checks the shard list and gives the common shard size.
Result<std::size_t> ShardSize(std::span<const std::span<std::byte>> shards, int total) {
  if (static_cast<int>(shards.size()) != total)
    return Fail("reed-solomon: " + std::to_string(shards.size()) + " shards, want " + std::to_string(total));
  const std::size_t size = shards[0].size();
  for (const auto& s : shards)
    if (s.size() != size) return Fail("reed-solomon: shards of different sizes");
  return size;
}

std::uint8_t* Bytes(std::span<std::byte> s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

}  // namespace

// Members are initialised in declaration order, so matrix_ must be declared before parity_rows_,
// which reads it after the move. With 10+3 shards the first 100 bytes, the identity, are skipped
// and 30 remain: 3 rows of 10.
ReedSolomon::ReedSolomon(int data, int parity, std::vector<std::uint8_t> matrix)
    : data_(data),
      parity_(parity),
      matrix_(std::move(matrix)),
      parity_rows_(parity, data, std::span(matrix_).subspan(static_cast<std::size_t>(data * data))),
      kernel_(gf::BestKernel()) {}

Result<ReedSolomon> ReedSolomon::New(int data_shards, int parity_shards) {
  // Each row is built from a different byte value, so there can be at most 256; the pointer arrays
  // in the coding methods have the same limit.
  if (data_shards < 1 || parity_shards < 1 || data_shards + parity_shards > 256)
    return Fail("reed-solomon: invalid shard counts " + std::to_string(data_shards) + "+" + std::to_string(parity_shards));
  const int total = data_shards + parity_shards;
  const auto cols = static_cast<std::size_t>(data_shards);
  // A Vandermonde matrix has every square subset of rows invertible; multiplying by the inverse
  // of its top square keeps that and makes the top the identity, so data shards pass unchanged.
  std::vector<std::uint8_t> vandermonde(static_cast<std::size_t>(total) * cols);
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data_shards; ++c) vandermonde[r * cols + c] = gf::Exp(static_cast<std::uint8_t>(r), c);
  std::vector<std::uint8_t> top(vandermonde.begin(), vandermonde.begin() + static_cast<std::ptrdiff_t>(cols * cols));
  if (!gf::Invert(top, data_shards)) return Fail("reed-solomon: singular matrix");
  std::vector<std::uint8_t> matrix(vandermonde.size());
  for (int r = 0; r < total; ++r)
    for (std::size_t c = 0; c < cols; ++c) {
      // Addition in this field is XOR, so the products are summed without carries.
      std::uint8_t sum = 0;
      for (std::size_t k = 0; k < cols; ++k) sum ^= gf::Mul(vandermonde[r * cols + k], top[k * cols + c]);
      matrix[r * cols + c] = sum;
    }
  return ReedSolomon(data_shards, parity_shards, std::move(matrix));
}

Result<void> ReedSolomon::Encode(std::span<const std::span<std::byte>> shards) const {
  auto size = ShardSize(shards, data_ + parity_);
  if (!size) return Fail(size.error());
  std::array<const std::uint8_t*, 256> inputs;
  std::array<std::uint8_t*, 256> outputs;
  for (int i = 0; i < data_; ++i) inputs[i] = Bytes(shards[i]);
  for (int i = 0; i < parity_; ++i) outputs[i] = Bytes(shards[data_ + i]);
  gf::Code(kernel_, parity_rows_, std::span(inputs).first(static_cast<std::size_t>(data_)),
           std::span(outputs).first(static_cast<std::size_t>(parity_)), *size);
  return {};
}

// The lock is held during the inversion too, so other callers wait. Shared ownership lets a caller
// go on using its matrix after the cache is cleared.
Result<std::shared_ptr<const gf::CodingMatrix>> ReedSolomon::DecodeMatrix(const RowSet& rows) const {
  std::lock_guard lock(cache_->mutex);
  if (auto it = cache_->matrices.find(rows); it != cache_->matrices.end()) return it->second;
  auto has = [&](int i) { return (rows[i / 64] >> (i % 64)) & 1; };
  const auto cols = static_cast<std::size_t>(data_);
  std::vector<std::uint8_t> sub;
  sub.reserve(cols * cols);
  // Rows are taken in ascending order, the order in which ReconstructData lists its inputs; the
  // columns of the inverse depend on that match.
  for (int r = 0; r < data_ + parity_; ++r)
    if (has(r)) sub.insert(sub.end(), matrix_.begin() + static_cast<std::ptrdiff_t>(r * cols),
                           matrix_.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols));
  if (!gf::Invert(sub, data_)) return Fail("reed-solomon: singular decoding matrix");
  // Only the rows of the missing data shards are needed: data shard i is row i of the inverse
  // applied to the shards read.
  std::vector<std::uint8_t> wanted;
  int missing = 0;
  for (int i = 0; i < data_; ++i) {
    if (has(i)) continue;
    // With 3+2 shards and shard 1 lost, the rows read are 0, 2 and 3, and row 1 of the inverse
    // rebuilds shard 1 from those shards.
    wanted.insert(wanted.end(), sub.begin() + static_cast<std::ptrdiff_t>(i * cols),
                  sub.begin() + static_cast<std::ptrdiff_t>((i + 1) * cols));
    ++missing;
  }
  auto m = std::make_shared<const gf::CodingMatrix>(missing, data_, wanted);
  if (cache_->matrices.size() >= kMaxCachedPatterns) cache_->matrices.clear();
  cache_->matrices.emplace(rows, m);
  return m;
}

Result<void> ReedSolomon::ReconstructData(std::span<const std::span<std::byte>> shards, std::span<const bool> present) const {
  // Missing shards must also be passed as full-size buffers, since the size check covers them and
  // the rebuilt data is written into them.
  auto size = ShardSize(shards, data_ + parity_);
  if (!size) return Fail(size.error());
  if (present.size() != shards.size()) return Fail("reed-solomon: presence list of the wrong length");
  // The first `data` present shards, in order: every present data shard is among them.
  RowSet rows{};
  std::array<const std::uint8_t*, 256> inputs;
  std::array<std::uint8_t*, 256> outputs;
  int n_in = 0, n_out = 0;
  // With 3+2 shards and shard 1 lost, this reads 0, 2 and 3, marks 1 as output and stops before 4.
  // It cannot stop ahead of a missing data shard, as n_in reaches data_ within the data shards
  // only when none is missing.
  for (int i = 0; i < data_ + parity_ && n_in < data_; ++i) {
    if (present[i]) {
      rows[i / 64] |= std::uint64_t{1} << (i % 64);
      inputs[n_in++] = Bytes(shards[i]);
    } else if (i < data_) {
      outputs[n_out++] = Bytes(shards[i]);
    }
  }
  if (n_in < data_) return Fail("reed-solomon: too few shards to reconstruct");
  // All data shards arrived; lost parity shards are not rebuilt.
  if (n_out == 0) return {};
  auto m = DecodeMatrix(rows);
  if (!m) return Fail(m.error());
  gf::Code(kernel_, **m, std::span(inputs).first(static_cast<std::size_t>(n_in)),
           std::span(outputs).first(static_cast<std::size_t>(n_out)), *size);
  return {};
}

}  // namespace kyr::engine::kcp
