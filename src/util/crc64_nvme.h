// CRC-64/NVME (reflected polynomial 0x9A6C9329AC4BC9B5, all-ones start, final inversion).
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace hollin::util {

// Continues a CRC-64/NVME over bytes. Start with 0; the result of one call is the start of the
// next, so a stream can be fed in any pieces. crc64Nvme(0, "123456789") is 0xAE8B14860A799888.
// Uses carry-less multiplication when the processor has it, else slicing tables.
uint64_t crc64Nvme(uint64_t crc, std::span<const uint8_t> bytes);

// The same with slicing tables only, for processors without carry-less multiplication.
uint64_t crc64NvmeTable(uint64_t crc, std::span<const uint8_t> bytes);

}  // namespace hollin::util
