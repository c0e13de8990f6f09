#include "util/crc64_nvme.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace hollin::util {
namespace {

// Bit at a time, straight from the definition.
uint64_t referenceCrc64Nvme(const std::vector<uint8_t>& bytes) {
  uint64_t crc = ~uint64_t{0};
  for (uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? (crc >> 1) ^ 0x9A6C9329AC4BC9B5ull : crc >> 1;
    }
  }
  return ~crc;
}

TEST(Crc64Nvme, CheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(crc64Nvme(0, {reinterpret_cast<const uint8_t*>(check.data()), check.size()}),
            0xAE8B14860A799888ull);
}

TEST(Crc64Nvme, MatchesBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 random(11);
  std::vector<uint8_t> data(300);
  for (uint8_t& byte : data) {
    byte = static_cast<uint8_t>(random());
  }
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; offset + length <= data.size(); length += 1 + length / 8) {
      std::vector<uint8_t> piece(data.begin() + offset, data.begin() + offset + length);
      uint64_t sliced = crc64Nvme(0, std::span(data).subspan(offset, length));
      if (sliced != referenceCrc64Nvme(piece)) {
        ADD_FAILURE() << "offset " << offset << " length " << length;
        return;
      }
    }
  }
}

}  // namespace
}  // namespace hollin::util
