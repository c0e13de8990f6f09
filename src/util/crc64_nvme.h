// CRC-64/NVME (reflected polynomial 0x9A6C9329AC4BC9B5, all-ones start, final inversion).
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace hollin::util {

// Continues a CRC-64/NVME over bytes. Start with 0; the result of one call is the start of the
// next, so a stream can be fed in any pieces. crc64Nvme(0, "123456789") is 0xAE8B14860A799888.
uint64_t crc64Nvme(uint64_t crc, std::span<const uint8_t> bytes);

}  // namespace hollin::util
