#include "engine/net/kcp/reed_solomon.h"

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

ReedSolomon::ReedSolomon(int data, int parity, std::vector<std::uint8_t> matrix)
    : data_(data),
      parity_(parity),
      matrix_(std::move(matrix)),
      parity_rows_(parity, data, std::span(matrix_).subspan(static_cast<std::size_t>(data * data))),
      kernel_(gf::BestKernel()) {}

Result<ReedSolomon> ReedSolomon::New(int data_shards, int parity_shards) {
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
      std::uint8_t sum = 0;
      for (std::size_t k = 0; k < cols; ++k) sum ^= gf::Mul(vandermonde[r * cols + k], top[k * cols + c]);
      matrix[r * cols + c] = sum;
    }
  return ReedSolomon(data_shards, parity_shards, std::move(matrix));
}

Result<void> ReedSolomon::Encode(std::span<const std::span<std::byte>> shards) const {
  auto size = ShardSize(shards, data_ + parity_);
  if (!size) return Fail(size.error());
  std::vector<const std::uint8_t*> inputs(static_cast<std::size_t>(data_));
  std::vector<std::uint8_t*> outputs(static_cast<std::size_t>(parity_));
  for (int i = 0; i < data_; ++i) inputs[i] = Bytes(shards[i]);
  for (int i = 0; i < parity_; ++i) outputs[i] = Bytes(shards[data_ + i]);
  gf::Code(kernel_, parity_rows_, inputs, outputs, *size);
  return {};
}

Result<std::shared_ptr<const gf::CodingMatrix>> ReedSolomon::DecodeMatrix(const std::vector<std::uint8_t>& rows) const {
  std::lock_guard lock(cache_->mutex);
  if (auto it = cache_->matrices.find(rows); it != cache_->matrices.end()) return it->second;
  const auto cols = static_cast<std::size_t>(data_);
  std::vector<std::uint8_t> sub(cols * cols);
  for (std::size_t r = 0; r < cols; ++r)
    for (std::size_t c = 0; c < cols; ++c) sub[r * cols + c] = matrix_[rows[r] * cols + c];
  if (!gf::Invert(sub, data_)) return Fail("reed-solomon: singular decoding matrix");
  // Only the rows of the missing data shards are needed: data shard i is row i of the inverse
  // applied to the shards read.
  std::vector<std::uint8_t> wanted;
  int missing = 0;
  for (int i = 0, k = 0; i < data_; ++i) {
    if (k < data_ && rows[k] == i) {
      ++k;
      continue;
    }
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
  auto size = ShardSize(shards, data_ + parity_);
  if (!size) return Fail(size.error());
  if (present.size() != shards.size()) return Fail("reed-solomon: presence list of the wrong length");
  // The first `data` present shards, in order: every present data shard is among them.
  std::vector<std::uint8_t> rows;
  rows.reserve(static_cast<std::size_t>(data_));
  bool data_missing = false;
  for (int i = 0; i < data_ + parity_ && static_cast<int>(rows.size()) < data_; ++i) {
    if (present[i]) rows.push_back(static_cast<std::uint8_t>(i));
    else if (i < data_) data_missing = true;
  }
  if (static_cast<int>(rows.size()) < data_) return Fail("reed-solomon: too few shards to reconstruct");
  if (!data_missing) return {};
  auto m = DecodeMatrix(rows);
  if (!m) return Fail(m.error());
  std::vector<const std::uint8_t*> inputs;
  std::vector<std::uint8_t*> outputs;
  for (auto r : rows) inputs.push_back(Bytes(shards[r]));
  for (int i = 0; i < data_; ++i)
    if (!present[i]) outputs.push_back(Bytes(shards[i]));
  gf::Code(kernel_, **m, inputs, outputs, *size);
  return {};
}

}  // namespace kyr::engine::kcp
