// Arithmetic in GF(2^8) (polynomial 0x11d, generator 2) and the kernel that multiplies a small
// matrix of field elements with a set of equal-length byte shards, the inner loop of the
// Reed-Solomon code. The kernel has a portable table version and x86 versions (AVX2 nibble
// shuffles, GFNI affine transforms) picked at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kyr::engine::kcp::gf {

std::uint8_t Mul(std::uint8_t a, std::uint8_t b);
std::uint8_t Div(std::uint8_t a, std::uint8_t b);  // b != 0
// a to the power n, with 0^0 = 1.
std::uint8_t Exp(std::uint8_t a, int n);

// kGfni runs on 64-byte vectors (AVX-512), kGfni256 on 32-byte ones.
enum class Kernel { kPortable, kAvx2, kGfni256, kGfni };

// The fastest kernel this processor runs.
Kernel BestKernel();
bool Supported(Kernel kernel);

// A rows x cols coefficient matrix with its lookup tables laid out for every kernel.
class CodingMatrix {
 public:
  CodingMatrix() = default;
  CodingMatrix(int rows, int cols, std::span<const std::uint8_t> coefficients);

  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  std::uint8_t At(int row, int col) const { return coef_[static_cast<std::size_t>(row * cols_ + col)]; }
  // 64 bytes per coefficient: the low-nibble products twice, then the high-nibble products twice.
  const std::uint8_t* Nibbles(int row, int col) const { return nibbles_.data() + 64 * static_cast<std::size_t>(row * cols_ + col); }
  // The 8x8 bit matrix of multiplication by the coefficient, as the affine instruction wants it.
  const std::uint64_t& Affine(int row, int col) const { return affine_[static_cast<std::size_t>(row * cols_ + col)]; }

 private:
  int rows_ = 0;
  int cols_ = 0;
  std::vector<std::uint8_t> coef_;
  std::vector<std::uint8_t> nibbles_;
  std::vector<std::uint64_t> affine_;
};

// outputs[r] = sum over c of m(r, c) * inputs[c], for the first `size` bytes of every shard.
// inputs.size() == m.Cols(), outputs.size() == m.Rows(); outputs must not overlap inputs.
void Code(Kernel kernel, const CodingMatrix& m, std::span<const std::uint8_t* const> inputs,
          std::span<std::uint8_t* const> outputs, std::size_t size);

// Inverts a square n x n matrix (row-major) in place; false when it is singular.
bool Invert(std::vector<std::uint8_t>& matrix, int n);

}  // namespace kyr::engine::kcp::gf
