#include "util/crc64_nvme.h"

#include <array>
#include <bit>
#include <cstring>
#include <immintrin.h>

namespace hollin::util {
namespace {

constexpr uint64_t kPolynomial = 0x9A6C9329AC4BC9B5ull;

// Slicing-by-8: table[k][b] is the CRC of byte b followed by k zero bytes.
using Tables = std::array<std::array<uint64_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint64_t crc = b;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : crc >> 1;
    }
    tables[0][b] = crc;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (size_t b = 0; b < 256; ++b) {
      uint64_t previous = tables[k - 1][b];
      tables[k][b] = (previous >> 8) ^ tables[0][previous & 0xff];
    }
  }
  return tables;
}

constexpr Tables kTables = makeTables();

static_assert(std::endian::native == std::endian::little, "slicing assumes little-endian loads");

// The raw register update, without the inversions on entry and exit.
uint64_t tableUpdate(uint64_t crc, const uint8_t* p, size_t n) {
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    word ^= crc;
    crc = kTables[7][word & 0xff] ^ kTables[6][(word >> 8) & 0xff] ^
          kTables[5][(word >> 16) & 0xff] ^ kTables[4][(word >> 24) & 0xff] ^
          kTables[3][(word >> 32) & 0xff] ^ kTables[2][(word >> 40) & 0xff] ^
          kTables[1][(word >> 48) & 0xff] ^ kTables[0][word >> 56];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    crc = (crc >> 8) ^ kTables[0][(crc ^ *p) & 0xff];
    ++p;
    --n;
  }
  return crc;
}

// Carry-less multiply folding. In the reflected form a 16-byte block loaded little-endian
// holds its high-degree half H in the low quadword and its low-degree half L in the high one;
// moving the block D bits further along the message is H * x^(D+64) + L * x^D, computed
// modulo P with two carry-less products. A reflected product carries one extra factor x,
// hence the exponents D+63 and D-1 below.

constexpr uint64_t reversed(uint64_t value) {
  uint64_t out = 0;
  for (int i = 0; i < 64; ++i) {
    out |= ((value >> i) & 1) << (63 - i);
  }
  return out;
}

constexpr uint64_t kNormalPolynomial = reversed(kPolynomial);

// x^exponent mod P, reflected.
constexpr uint64_t xPowerModP(int exponent) {
  uint64_t r = 1;
  for (int i = 0; i < exponent; ++i) {
    bool carry = (r >> 63) != 0;
    r <<= 1;
    if (carry) {
      r ^= kNormalPolynomial;
    }
  }
  return reversed(r);
}

struct FoldConstants {
  uint64_t high;  // for H, the low quadword
  uint64_t low;   // for L, the high quadword
};

constexpr FoldConstants foldBy(int bits) { return {xPowerModP(bits + 63), xPowerModP(bits - 1)}; }

constexpr FoldConstants kFold128 = foldBy(128);
constexpr FoldConstants kFold256 = foldBy(256);
constexpr FoldConstants kFold384 = foldBy(384);
constexpr FoldConstants kFold512 = foldBy(512);
static_assert(xPowerModP(0) == reversed(1));

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i block, FoldConstants k) {
  __m128i constants = _mm_set_epi64x(static_cast<long long>(k.low), static_cast<long long>(k.high));
  return _mm_xor_si128(_mm_clmulepi64_si128(block, constants, 0x00),
                       _mm_clmulepi64_si128(block, constants, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Requires n >= 64. Returns the raw register after the bytes.
__attribute__((target("pclmul,sse2"))) uint64_t foldUpdate(uint64_t crc, const uint8_t* p,
                                                           size_t n) {
  // The register enters as the first eight bytes' XOR, so the blocks fold from state zero.
  __m128i x0 = _mm_xor_si128(load(p), _mm_set_epi64x(0, static_cast<long long>(crc)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    x0 = _mm_xor_si128(fold(x0, kFold512), load(p));
    x1 = _mm_xor_si128(fold(x1, kFold512), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, kFold512), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, kFold512), load(p + 48));
    p += 64;
    n -= 64;
  }
  __m128i x = _mm_xor_si128(_mm_xor_si128(fold(x0, kFold384), fold(x1, kFold256)),
                            _mm_xor_si128(fold(x2, kFold128), x3));
  while (n >= 16) {
    x = _mm_xor_si128(fold(x, kFold128), load(p));
    p += 16;
    n -= 16;
  }
  // The CRC of the folded block from state zero equals that of everything it stands for.
  alignas(16) uint8_t folded[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), x);
  return tableUpdate(tableUpdate(0, folded, 16), p, n);
}

bool hasCarrylessMultiply() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return has;
}

}  // namespace

uint64_t crc64NvmeTable(uint64_t crc, std::span<const uint8_t> bytes) {
  return ~tableUpdate(~crc, bytes.data(), bytes.size());
}

uint64_t crc64Nvme(uint64_t crc, std::span<const uint8_t> bytes) {
  if (bytes.size() >= 64 && hasCarrylessMultiply()) {
    return ~foldUpdate(~crc, bytes.data(), bytes.size());
  }
  return ~tableUpdate(~crc, bytes.data(), bytes.size());
}

}  // namespace hollin::util
