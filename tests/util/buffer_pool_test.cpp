#include "util/buffer_pool.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"

namespace hollin::util {
namespace {

TEST(BufferPool, BorrowsOneMebibyteAndReusesItAfterTheGuardEnds) {
  BufferPool pool;
  const char* first = nullptr;
  {
    PooledBuffer buffer = pool.borrow();
    EXPECT_EQ(buffer.size(), 1048576u);
    EXPECT_EQ(buffer.span().size(), 1048576u);
    first = buffer.data();
  }
  PooledBuffer again = pool.borrow();
  // The same address shows reuse. Only the pointer was kept, and it is not read through after the
  // guard ended.
  EXPECT_EQ(again.data(), first);
}

TEST(BufferPool, GivesBackOnAnErrorReturn) {
  BufferPool pool;
  auto failingOperation = [&]() -> Status {
    PooledBuffer buffer = pool.borrow();
    return fail("disk full");
  };
  EXPECT_FALSE(failingOperation().has_value());
  std::optional<std::vector<char>> pooled = pool.stack().Pull();
  if (pooled) {
    EXPECT_EQ(pooled->size(), 1048576u);
  } else {
    ADD_FAILURE() << "buffer not given back";
  }
}

TEST(BufferPool, MovedGuardGivesBackOnce) {
  BufferPool pool;
  {
    PooledBuffer a = pool.borrow();
    PooledBuffer b = std::move(a);
    PooledBuffer c = pool.borrow();
    c = std::move(b);  // c's own buffer goes back here, b's when c ends
  }
  EXPECT_TRUE(pool.stack().Pull().has_value());
  EXPECT_TRUE(pool.stack().Pull().has_value());
  // Two buffers were borrowed, so a third one here would mean that a moved-from guard had given
  // back as well.
  EXPECT_FALSE(pool.stack().Pull().has_value());
}

TEST(BufferPool, EmptyPooledBufferIsReplaced) {
  BufferPool pool;
  // Plants a zero-length vector, which borrow() must not hand out at that size.
  pool.stack().Push({});
  PooledBuffer buffer = pool.borrow();
  EXPECT_EQ(buffer.size(), 1048576u);
}

TEST(BufferPool, TrimFreesWhatABurstLeftAndKeepsWhatTheLoadUses) {
  BufferPool pool;
  {
    std::vector<PooledBuffer> burst;
    for (int i = 0; i < 8; ++i) {
      burst.push_back(pool.borrow());
    }
  }
  EXPECT_EQ(pool.idleCount(), 8u);
  // A steady load borrows two at a time in every period after it: the first trim has seen
  // no quiet period yet, the second frees the six the load never needed.
  for (const size_t freed : {0u, 6u, 0u}) {
    EXPECT_EQ(pool.trimIdle(), freed);
    PooledBuffer a = pool.borrow();
    PooledBuffer b = pool.borrow();
  }
  EXPECT_EQ(pool.idleCount(), 2u);
  // Once the load has ended, the last ones go too.
  EXPECT_EQ(pool.trimIdle(), 0u);
  EXPECT_EQ(pool.trimIdle(), 2u);
  EXPECT_EQ(pool.idleCount(), 0u);
  EXPECT_FALSE(pool.stack().Pull().has_value());
}

}  // namespace
}  // namespace hollin::util
