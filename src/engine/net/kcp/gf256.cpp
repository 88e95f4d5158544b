/*
 * Multiplies a matrix of GF(2^8) coefficients by blocks of bytes, the inner work of Reed-Solomon
 * coding. CodingMatrix prepares each coefficient in two forms, nibble products for AVX2 and a bit
 * matrix for the affine instruction, while the portable loop reads the shared product table. Code
 * hands rows to the chosen kernel in small groups, and where a kernel stops at a whole vector the
 * portable loop finishes the bytes left. The kernels must agree byte for byte, since one block may
 * be coded by two of them. Invert works on small matrices with the same field arithmetic.
 */
#include "engine/net/kcp/gf256.h"

#include <immintrin.h>

#include <array>
#include <cstring>

namespace kyr::engine::kcp::gf {
namespace {

// exp and log turn a product of nonzero bytes into a sum of exponents; mul holds the finished
// products, so the portable loop needs one lookup per byte and no test for zero.
struct Tables {
  std::array<std::uint8_t, 512> exp{};  // doubled so that exp[log a + log b] needs no reduction
  std::array<std::uint8_t, 256> log{};
  std::array<std::array<std::uint8_t, 256>, 256> mul{};
};

constexpr Tables MakeTables() {
  Tables t;
  unsigned x = 1;
  // The powers of 2 run through all 255 nonzero bytes before they repeat, so each gets one
  // logarithm. Zero has none, and its log entry just stays 0.
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<std::uint8_t>(x);
    t.exp[i + 255] = static_cast<std::uint8_t>(x);
    t.log[x] = static_cast<std::uint8_t>(i);
    x <<= 1;
    // Folds the overflow back into eight bits: 0x80 doubled is 0x100, and 0x100 ^ 0x11d = 0x1d.
    if (x & 0x100) x ^= 0x11d;
  }
  t.exp[510] = t.exp[0];
  t.exp[511] = t.exp[1];
  // Both loops start at 1 because zero has no logarithm; its row and column keep their initial
  // zeros. For 2 * 0x80 the logs 1 and 7 add up to 8, and exp[8] is 0x1d.
  for (int a = 1; a < 256; ++a)
    for (int b = 1; b < 256; ++b) t.mul[a][b] = t.exp[t.log[a] + t.log[b]];
  return t;
}

constexpr Tables kTables = MakeTables();

// A plain loop over the product table, used where no vector kernel applies and for tails.
void CodePortable(const CodingMatrix& m, std::span<const std::uint8_t* const> inputs,
                  std::span<std::uint8_t* const> outputs, std::size_t begin, std::size_t end) {
  for (int r = 0; r < m.Rows(); ++r) {
    std::uint8_t* out = outputs[r];
    for (int c = 0; c < m.Cols(); ++c) {
      const auto& row = kTables.mul[m.At(r, c)];
      const std::uint8_t* in = inputs[c];
      // The first column overwrites the output, so callers need not clear it; later columns add to
      // it, and addition in this field is XOR. An output must not overlap an input, which is still
      // read after the output has been written.
      if (c == 0) {
        for (std::size_t i = begin; i < end; ++i) out[i] = row[in[i]];
      } else {
        for (std::size_t i = begin; i < end; ++i) out[i] ^= row[in[i]];
      }
    }
  }
}

// Every input block is loaded once per group of N outputs, whose sums stay in registers.
template <int N>
__attribute__((target("avx2"))) std::size_t CodeAvx2Group(const CodingMatrix& m, int row0,
                                                           std::span<const std::uint8_t* const> inputs,
                                                           std::span<std::uint8_t* const> outputs, std::size_t size) {
  // Splits each byte into nibbles, since a shuffle can look up only 16 entries: c * 0xb7 is c *
  // 0x07 ^ c * 0xb0, one lookup in each half of the coefficient's table.
  const __m256i low = _mm256_set1_epi8(0x0f);
  const int cols = m.Cols();
  std::size_t i = 0;
  // Two vectors per output make eight sums for N = 4, which leaves room for inputs and tables in
  // AVX2's sixteen registers.
  for (; i + 64 <= size; i += 64) {
    __m256i acc[N][2];
    for (int r = 0; r < N; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
    for (int c = 0; c < cols; ++c) {
      const auto* in = reinterpret_cast<const __m256i*>(inputs[c] + i);
      __m256i x0 = _mm256_loadu_si256(in);
      __m256i x1 = _mm256_loadu_si256(in + 1);
      // There is no shift on single bytes, so 64-bit lanes are shifted and the mask removes the
      // bits that came in from the neighbouring byte.
      __m256i l0 = _mm256_and_si256(x0, low), h0 = _mm256_and_si256(_mm256_srli_epi64(x0, 4), low);
      __m256i l1 = _mm256_and_si256(x1, low), h1 = _mm256_and_si256(_mm256_srli_epi64(x1, 4), low);
      for (int r = 0; r < N; ++r) {
        // The first 32 bytes at t are the low-nibble products and the next 32 the high-nibble
        // ones, as the CodingMatrix constructor lays them out.
        const auto* t = reinterpret_cast<const __m256i*>(m.Nibbles(row0 + r, c));
        __m256i tl = _mm256_loadu_si256(t), th = _mm256_loadu_si256(t + 1);
        acc[r][0] = _mm256_xor_si256(acc[r][0], _mm256_xor_si256(_mm256_shuffle_epi8(tl, l0), _mm256_shuffle_epi8(th, h0)));
        acc[r][1] = _mm256_xor_si256(acc[r][1], _mm256_xor_si256(_mm256_shuffle_epi8(tl, l1), _mm256_shuffle_epi8(th, h1)));
      }
    }
    for (int r = 0; r < N; ++r) {
      auto* out = reinterpret_cast<__m256i*>(outputs[row0 + r] + i);
      _mm256_storeu_si256(out, acc[r][0]);
      _mm256_storeu_si256(out + 1, acc[r][1]);
    }
  }
  for (; i + 32 <= size; i += 32) {
    __m256i acc[N];
    for (int r = 0; r < N; ++r) acc[r] = _mm256_setzero_si256();
    for (int c = 0; c < cols; ++c) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[c] + i));
      __m256i l = _mm256_and_si256(x, low), h = _mm256_and_si256(_mm256_srli_epi64(x, 4), low);
      for (int r = 0; r < N; ++r) {
        const auto* t = reinterpret_cast<const __m256i*>(m.Nibbles(row0 + r, c));
        acc[r] = _mm256_xor_si256(acc[r], _mm256_xor_si256(_mm256_shuffle_epi8(_mm256_loadu_si256(t), l),
                                                           _mm256_shuffle_epi8(_mm256_loadu_si256(t + 1), h)));
      }
    }
    for (int r = 0; r < N; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(outputs[row0 + r] + i), acc[r]);
  }
  // Tells the caller where to go on: for 1400 bytes the loops above cover 1344 and then 32 more,
  // which leaves 24.
  return i;
}

// One affine instruction multiplies 64 bytes by a constant, and one ternary-logic instruction
// adds two products at once.
#define KYR_GFNI_TARGET __attribute__((target("avx512f,avx512bw,gfni")))

// Codes up to 64 bytes at offset `at` for N rows. With kFull the mask is ignored; otherwise only
// bytes whose mask bit is set are read and written. `affine` and `out` both start at the group's
// first row, so r counts from there.
template <int N, bool kFull>
KYR_GFNI_TARGET inline __attribute__((always_inline)) void GfniBlock(const std::uint64_t* affine, int cols,
                                                                      std::span<const std::uint8_t* const> inputs,
                                                                      std::uint8_t* const* out, std::size_t at,
                                                                      __mmask64 mask) {
  // Masked-out bytes load as zero and cannot fault, so a read near the end of a buffer does not
  // touch what lies behind it.
  auto load = [&](int c) KYR_GFNI_TARGET {
    return kFull ? _mm512_loadu_si512(inputs[c] + at) : _mm512_maskz_loadu_epi8(mask, inputs[c] + at);
  };
  auto times = [&](__m512i x, int r, int c) KYR_GFNI_TARGET {
    return _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(static_cast<long long>(affine[r * cols + c])), 0);
  };
  __m512i acc[N];
  for (int r = 0; r < N; ++r) acc[r] = _mm512_setzero_si512();
  int c = 0;
  for (; c + 2 <= cols; c += 2) {
    __m512i x0 = load(c), x1 = load(c + 1);
    // 0x96 is the truth table of a three-way XOR: its bits 1, 2, 4 and 7 are set, the indices with
    // an odd number of ones.
    for (int r = 0; r < N; ++r) acc[r] = _mm512_ternarylogic_epi64(acc[r], times(x0, r, c), times(x1, r, c + 1), 0x96);
  }
  // An odd column count leaves one column without a partner: five columns are two pairs and this
  // one.
  if (c < cols) {
    __m512i x = load(c);
    for (int r = 0; r < N; ++r) acc[r] = _mm512_xor_si512(acc[r], times(x, r, c));
  }
  for (int r = 0; r < N; ++r) {
    if (kFull) _mm512_storeu_si512(out[r] + at, acc[r]);
    else _mm512_mask_storeu_epi8(out[r] + at, mask, acc[r]);
  }
}

template <int N>
KYR_GFNI_TARGET void CodeGfniGroup(const CodingMatrix& m, int row0, std::span<const std::uint8_t* const> inputs,
                                   std::span<std::uint8_t* const> outputs, std::size_t size) {
  // The block indexes from here with r * cols + c, so it relies on the matrices being stored row
  // by row.
  const std::uint64_t* affine = &m.Affine(row0, 0);
  std::uint8_t* out[N];
  for (int r = 0; r < N; ++r) out[r] = outputs[row0 + r];
  std::size_t i = 0;
  // For 1400 bytes this makes 21 full blocks up to 1344, and the tail's mask has the low 56 bits
  // set. The tail is shorter than 64 bytes, so the shift that builds the mask stays within its
  // type.
  for (; i + 64 <= size; i += 64) GfniBlock<N, true>(affine, m.Cols(), inputs, out, i, 0);
  // The tail goes through masked loads and stores, so no byte is left to the portable loop.
  if (i < size) GfniBlock<N, false>(affine, m.Cols(), inputs, out, i, (__mmask64{1} << (size - i)) - 1);
}

#undef KYR_GFNI_TARGET

// The same on 32-byte vectors, for processors with the affine instruction but without AVX-512.
template <int N>
__attribute__((target("avx2,gfni"))) std::size_t CodeGfni256Group(const CodingMatrix& m, int row0,
                                                                  std::span<const std::uint8_t* const> inputs,
                                                                  std::span<std::uint8_t* const> outputs, std::size_t size) {
  const std::uint64_t* affine = &m.Affine(row0, 0);
  const int cols = m.Cols();
  std::size_t i = 0;
  // There is no masked tail here, so up to 31 bytes are left for the caller to finish.
  for (; i + 32 <= size; i += 32) {
    __m256i acc[N];
    for (int r = 0; r < N; ++r) acc[r] = _mm256_setzero_si256();
    for (int c = 0; c < cols; ++c) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[c] + i));
      for (int r = 0; r < N; ++r) {
        __m256i a = _mm256_set1_epi64x(static_cast<long long>(affine[r * cols + c]));
        acc[r] = _mm256_xor_si256(acc[r], _mm256_gf2p8affine_epi64_epi8(x, a, 0));
      }
    }
    for (int r = 0; r < N; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(outputs[row0 + r] + i), acc[r]);
  }
  return i;
}

// Runs `run(N, first_row)` over the rows in groups of at most four.
void ForGroups(const CodingMatrix& m, auto&& run) {
  // Seven rows become a group of four at row 0 and one of three at row 4. The count travels as a
  // type, so that a kernel can take it as a template argument and size its sums at compile time.
  int row = 0;
  for (; row + 4 <= m.Rows(); row += 4) run(std::integral_constant<int, 4>{}, row);
  switch (m.Rows() - row) {
    case 3: run(std::integral_constant<int, 3>{}, row); break;
    case 2: run(std::integral_constant<int, 2>{}, row); break;
    case 1: run(std::integral_constant<int, 1>{}, row); break;
    default: break;
  }
}

}  // namespace

std::uint8_t Mul(std::uint8_t a, std::uint8_t b) { return kTables.mul[a][b]; }

// Subtracts logarithms, adding 255 when the result is negative: 1 / 2 gives 0 - 1 = -1, then 254,
// and exp[254] is 0x8e. b must not be 0, which has no logarithm; Invert divides by nonzero pivots
// only.
std::uint8_t Div(std::uint8_t a, std::uint8_t b) {
  if (a == 0) return 0;
  int l = kTables.log[a] - kTables.log[b];
  if (l < 0) l += 255;
  return kTables.exp[l];
}

std::uint8_t Exp(std::uint8_t a, int n) {
  // Tested before a, so that 0 to the power 0 is 1. n must not be negative, or the remainder below
  // would index in front of the table.
  if (n == 0) return 1;
  if (a == 0) return 0;
  return kTables.exp[(kTables.log[a] * n) % 255];
}

// Each case has to name the instruction sets in the target attribute of its kernel; a kernel run
// without them stops the process with an illegal instruction.
bool Supported(Kernel kernel) {
  switch (kernel) {
    case Kernel::kPortable: return true;
    case Kernel::kAvx2: return __builtin_cpu_supports("avx2");
    case Kernel::kGfni256: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
    case Kernel::kGfni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni");
  }
  return false;
}

Kernel BestKernel() {
  // Tried in order of preference, as a processor can support several: AVX-512 with the affine
  // instruction handles twice as many bytes per step as the 32-byte kernels.
  if (Supported(Kernel::kGfni)) return Kernel::kGfni;
  if (Supported(Kernel::kGfni256)) return Kernel::kGfni256;
  if (Supported(Kernel::kAvx2)) return Kernel::kAvx2;
  return Kernel::kPortable;
}

CodingMatrix::CodingMatrix(int rows, int cols, std::span<const std::uint8_t> coefficients)
    : rows_(rows), cols_(cols), coef_(coefficients.begin(), coefficients.end()) {
  nibbles_.resize(coef_.size() * 64);
  affine_.resize(coef_.size());
  for (std::size_t k = 0; k < coef_.size(); ++k) {
    const std::uint8_t c = coef_[k];
    std::uint8_t* t = nibbles_.data() + 64 * k;
    for (int x = 0; x < 16; ++x) {
      // Each set of 16 products is stored twice because the AVX2 shuffle looks up within each
      // 128-bit half separately.
      t[x] = t[16 + x] = Mul(c, static_cast<std::uint8_t>(x));
      t[32 + x] = t[48 + x] = Mul(c, static_cast<std::uint8_t>(x << 4));
    }
    // Bit i of the product is the parity of (byte 7-i of the matrix) AND the input byte.
    std::uint64_t a = 0;
    // Multiplying by c is linear over bits, so the products of c with the eight single-bit bytes
    // describe it completely. Row i gets bit j when c * 2^j has bit i set. For c = 1, row 0 is
    // 0x01 in the top byte and row 7 is 0x80 in the lowest, giving 0x0102040810204080.
    for (int i = 0; i < 8; ++i) {
      std::uint64_t row = 0;
      for (int j = 0; j < 8; ++j)
        if ((Mul(c, static_cast<std::uint8_t>(1u << j)) >> i) & 1u) row |= 1u << j;
      a |= row << (8 * (7 - i));
    }
    affine_[k] = a;
  }
}

// Expects Cols() inputs and Rows() outputs of at least `size` bytes each. The kernel is not
// checked here, so it must be one that Supported accepts.
void Code(Kernel kernel, const CodingMatrix& m, std::span<const std::uint8_t* const> inputs,
          std::span<std::uint8_t* const> outputs, std::size_t size) {
  if (m.Rows() == 0 || size == 0) return;
  switch (kernel) {
    case Kernel::kGfni:
      ForGroups(m, [&](auto n, int row) { CodeGfniGroup<decltype(n)::value>(m, row, inputs, outputs, size); });
      return;
    case Kernel::kGfni256: {
      std::size_t done = 0;
      // The stopping point depends on the size alone, so each group gives the same value and
      // keeping the last one is enough.
      ForGroups(m, [&](auto n, int row) { done = CodeGfni256Group<decltype(n)::value>(m, row, inputs, outputs, size); });
      CodePortable(m, inputs, outputs, done, size);
      return;
    }
    case Kernel::kAvx2: {
      std::size_t done = 0;
      ForGroups(m, [&](auto n, int row) { done = CodeAvx2Group<decltype(n)::value>(m, row, inputs, outputs, size); });
      CodePortable(m, inputs, outputs, done, size);
      return;
    }
    case Kernel::kPortable:
      CodePortable(m, inputs, outputs, 0, size);
      return;
  }
}

// Replaces the n by n matrix, stored row by row, with its inverse. The work is done on a copy, so
// a matrix without an inverse gives false and stays unchanged. For n = 1, [2 | 1] becomes [1 |
// 0x8e], and 0x8e is written back.
bool Invert(std::vector<std::uint8_t>& matrix, int n) {
  // Gauss-Jordan elimination on [matrix | identity].
  const int w = 2 * n;
  std::vector<std::uint8_t> work(static_cast<std::size_t>(n * w), 0);
  for (int r = 0; r < n; ++r) {
    std::memcpy(&work[static_cast<std::size_t>(r * w)], &matrix[static_cast<std::size_t>(r * n)], static_cast<std::size_t>(n));
    work[static_cast<std::size_t>(r * w + n + r)] = 1;
  }
  auto at = [&](int r, int c) -> std::uint8_t& { return work[static_cast<std::size_t>(r * w + c)]; };
  for (int col = 0; col < n; ++col) {
    // Field arithmetic is exact, so the first nonzero entry serves as pivot and no search for the
    // largest is needed.
    int pivot = col;
    while (pivot < n && at(pivot, col) == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col)
      for (int c = 0; c < w; ++c) std::swap(at(pivot, c), at(col, c));
    // Held by value, because the loop below turns the pivot itself into 1 while later columns
    // still need the old number.
    const std::uint8_t scale = at(col, col);
    if (scale != 1)
      for (int c = 0; c < w; ++c) at(col, c) = Div(at(col, c), scale);
    // Rows above the pivot are cleared as well as those below, so the left half ends as the
    // identity and no back-substitution follows. Subtraction is XOR too.
    for (int r = 0; r < n; ++r) {
      if (r == col || at(r, col) == 0) continue;
      const std::uint8_t f = at(r, col);
      for (int c = 0; c < w; ++c) at(r, c) ^= Mul(f, at(col, c));
    }
  }
  for (int r = 0; r < n; ++r)
    std::memcpy(&matrix[static_cast<std::size_t>(r * n)], &work[static_cast<std::size_t>(r * w + n)], static_cast<std::size_t>(n));
  return true;
}

}  // namespace kyr::engine::kcp::gf
