#include "http/byte_ring.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace hollin::http {
namespace {

// Bytes leave in the order they came, whatever the mix of appends, fills through the tail
// space (as a file read does), growth while wrapped, and takes of any size.
TEST(ByteRing, BytesLeaveInTheOrderTheyCame) {
  constexpr size_t kLimit = 64;
  ByteRing ring(kLimit);
  std::mt19937 random(7);
  std::string in, out;
  char next = 0;
  for (int step = 0; step < 20000; ++step) {
    const size_t room = kLimit - ring.size();
    if (random() % 2 == 0 && room > 0) {
      const size_t n = 1 + random() % room;
      ring.reserve(ring.size() + n);
      std::string bytes;
      for (size_t i = 0; i < n; ++i) {
        bytes.push_back(++next);
      }
      if (random() % 2 == 0) {
        ring.append(bytes);
      } else {
        for (size_t done = 0; done < n;) {
          const std::span<char> space = ring.tailSpace();
          ASSERT_FALSE(space.empty());
          const size_t piece = std::min(space.size(), n - done);
          bytes.copy(space.data(), piece, done);
          ring.commit(piece);
          done += piece;
        }
      }
      in += bytes;
    } else {
      ring.moveTo(out, random() % (ring.size() + 8));
    }
    ASSERT_LE(ring.capacity(), kLimit);
    ASSERT_EQ(in.size() - out.size(), ring.size());
  }
  ring.moveTo(out, ring.size());
  EXPECT_EQ(out, in);
}

// Small answers take small storage; a full ring offers no space; release frees it all.
TEST(ByteRing, StorageGrowsToWhatIsHeldUpToTheLimit) {
  ByteRing ring(256);
  EXPECT_TRUE(ring.tailSpace().empty());
  ring.reserve(10);
  ring.append("0123456789");
  EXPECT_EQ(ring.capacity(), 10u);
  EXPECT_TRUE(ring.tailSpace().empty());
  std::string out;
  ring.moveTo(out, 4);
  ring.reserve(ring.size() + 30);  // grows while the held bytes sit past the start
  ring.append("abc");
  EXPECT_EQ(ring.capacity(), 36u);
  ring.reserve(1000);
  EXPECT_EQ(ring.capacity(), 256u);
  ring.moveTo(out, 1000);
  EXPECT_EQ(out, "0123456789abc");
  ring.release();
  EXPECT_EQ(ring.capacity(), 0u);
  EXPECT_EQ(ring.size(), 0u);
}

}  // namespace
}  // namespace hollin::http
