// Joining CRCs of consecutive byte runs into the CRC of their concatenation without the
// bytes, for CRC-32 (IEEE), CRC-32C (Castagnoli) and CRC-64/NVME: multipart objects get their
// whole-object checksum from their parts' stored CRCs. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hollin::util {

enum class CrcKind { crc32, crc32c, crc64nvme };

// The CRC known to createHasher by this name ("crc32", "crc32c", "crc64nvme", any case).
std::optional<CrcKind> crcKindFromName(std::string_view name);

// Width in bytes of the CRC's value (4 or 8).
int crcWidthBytes(CrcKind kind);

// The CRC of A followed by B, given crcA = CRC(A), crcB = CRC(B) and the length of B in bytes
// (all three CRCs start from all ones and invert at the end, which cancels out). An empty B
// gives crcA. Costs O(log lengthB) carry-less multiplications modulo the polynomial.
uint64_t crcCombine(CrcKind kind, uint64_t crcA, uint64_t crcB, uint64_t lengthB);

}  // namespace hollin::util
