#include "util/crc_combine.h"

#include <array>

#include "util/strings.h"

namespace hollin::util {
namespace {

// Reflected polynomials: bit (width - 1) stands for x^0.
struct Field {
  uint64_t polynomial;
  int width;
  // x^(2^k) modulo the polynomial, for k = 0..63.
  std::array<uint64_t, 64> powers{};
};

uint64_t top(const Field& f) { return uint64_t{1} << (f.width - 1); }

// a * b modulo the polynomial, both reflected.
uint64_t multiplyMod(const Field& f, uint64_t a, uint64_t b) {
  uint64_t product = 0;
  for (uint64_t m = top(f); m != 0 && a != 0; m >>= 1) {
    if (a & m) {
      product ^= b;
      a ^= m;
    }
    b = (b & 1) ? (b >> 1) ^ f.polynomial : b >> 1;
  }
  return product;
}

Field makeField(uint64_t polynomial, int width) {
  Field f{polynomial, width};
  f.powers[0] = top(f) >> 1;  // x^1
  for (size_t k = 1; k < f.powers.size(); ++k) {
    f.powers[k] = multiplyMod(f, f.powers[k - 1], f.powers[k - 1]);
  }
  return f;
}

const Field& field(CrcKind kind) {
  static const Field crc32 = makeField(0xEDB88320u, 32);
  static const Field crc32c = makeField(0x82F63B78u, 32);
  static const Field crc64 = makeField(0x9A6C9329AC4BC9B5ull, 64);
  switch (kind) {
    case CrcKind::crc32:
      return crc32;
    case CrcKind::crc32c:
      return crc32c;
    case CrcKind::crc64nvme:
      break;
  }
  return crc64;
}

}  // namespace

std::optional<CrcKind> crcKindFromName(std::string_view name) {
  const std::string lower = toLower(name);
  if (lower == "crc32") {
    return CrcKind::crc32;
  }
  if (lower == "crc32c") {
    return CrcKind::crc32c;
  }
  if (lower == "crc64nvme") {
    return CrcKind::crc64nvme;
  }
  return std::nullopt;
}

int crcWidthBytes(CrcKind kind) { return kind == CrcKind::crc64nvme ? 8 : 4; }

uint64_t crcCombine(CrcKind kind, uint64_t crcA, uint64_t crcB, uint64_t lengthB) {
  const Field& f = field(kind);
  // Appending B shifts A's register by 8 * lengthB bits: multiply by x^(8 * lengthB), built
  // from the squares x^(2^k), starting at k = 3 because the length counts bytes.
  uint64_t shift = top(f);  // x^0
  for (size_t k = 3; lengthB != 0 && k < f.powers.size(); ++k, lengthB >>= 1) {
    if (lengthB & 1) {
      shift = multiplyMod(f, f.powers[k], shift);
    }
  }
  return multiplyMod(f, shift, crcA) ^ crcB;
}

}  // namespace hollin::util
