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

// Lengths from 0 to 300 at every alignment cover the short path, every tail after the
// folded blocks, and both ways in; one long run covers many folding rounds.
TEST(Crc64Nvme, BothPathsMatchBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 random(11);
  std::vector<uint8_t> data(4200);
  for (uint8_t& byte : data) {
    byte = static_cast<uint8_t>(random());
  }
  std::vector<std::pair<size_t, size_t>> pieces;  // offset, length
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length <= 300; ++length) {
      pieces.emplace_back(offset, length);
    }
  }
  pieces.emplace_back(3, 4099);
  for (auto [offset, length] : pieces) {
    std::span<const uint8_t> piece = std::span(data).subspan(offset, length);
    uint64_t want = referenceCrc64Nvme(std::vector<uint8_t>(piece.begin(), piece.end()));
    if (crc64Nvme(0, piece) != want || crc64NvmeTable(0, piece) != want) {
      ADD_FAILURE() << "offset " << offset << " length " << length;
      return;
    }
  }
}

TEST(Crc64Nvme, ChainsAcrossPieces) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(i * 131 + 7);
  }
  std::span<const uint8_t> all(data);
  uint64_t whole = crc64Nvme(0, all);
  for (size_t split : {size_t{1}, size_t{63}, size_t{64}, size_t{500}, size_t{999}}) {
    SCOPED_TRACE(split);
    EXPECT_EQ(crc64Nvme(crc64Nvme(0, all.first(split)), all.subspan(split)), whole);
  }
}

}  // namespace
}  // namespace hollin::util
