/*
 * Checks the memory and threads behind uploads. CopyBuffer takes its chunks from a CopyChunkPool,
 * is filled by append() and read back through a Reader, and gives the chunks back when destroyed.
 * The pool makes callers wait when its limit is reached, and CopySenders runs submitted tasks on a
 * fixed number of threads. The thread tests join their workers before reading the final totals.
 */
#include "client/copy_uploads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hollin::client {
namespace {

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0 but byte 256 is 1.
    // Swapped chunks would otherwise look the same.
    bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  }
  return bytes;
}

TEST(CopyBuffer, KeepsBytesInOrderAcrossChunksAndStopsAtItsCapacity) {
  CopyChunkPool pool(64);
  for (size_t size : {size_t{0}, size_t{1}, kCopyChunkSize - 1, kCopyChunkSize, kCopyChunkSize + 1,
                      size_t{5 * 1024 * 1024 + 3}}) {
    SCOPED_TRACE(size);
    const std::string data = pattern(size);
    CopyBuffer buffer(pool, size);
    EXPECT_GE(buffer.capacity(), size);
    // Capacity is rounded up by less than one chunk.
    EXPECT_LT(buffer.capacity(), size + kCopyChunkSize);
    // Appended in uneven pieces, as a download arrives.
    size_t at = 0;
    for (size_t step = 1; at < size; step = step * 3 + 1) {
      const size_t n = std::min(step, size - at);
      ASSERT_EQ(buffer.append(std::span(data.data() + at, n)), n);
      at += n;
    }
    const std::string extra(kCopyChunkSize * 2, 'x');
    // append() takes what fits and returns that number, so two extra chunks fill the buffer
    // exactly to its capacity.
    EXPECT_EQ(buffer.append(extra), buffer.capacity() - size);
    ASSERT_EQ(buffer.size(), buffer.capacity());

    std::string back;
    CopyBuffer::Reader reader(buffer);
    std::vector<char> piece(100000);
    while (true) {
      auto got = reader.read(piece);
      ASSERT_TRUE(got);
      // A read of 0 bytes marks the end.
      if (*got == 0) {
        break;
      }
      back.append(piece.data(), *got);
    }
    EXPECT_EQ(back.substr(0, size), data);
    EXPECT_EQ(back.size(), buffer.capacity());
  }
  EXPECT_EQ(pool.inUse(), 0u);
}

TEST(CopyChunkPool, HoldsAtMostItsLimitWhateverManyThreadsAsk) {
  constexpr size_t kLimit = 40;
  CopyChunkPool pool(kLimit);
  std::atomic<size_t> held{0};
  std::atomic<size_t> most{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const size_t count = 1 + static_cast<size_t>((t * 7 + round) % 20);
        std::vector<char*> chunks = pool.acquire(count);
        ASSERT_EQ(chunks.size(), count);
        // Counted after acquire() and taken off before release(), so held cannot run ahead of what
        // the pool has handed out. In the other order, a correct pool could seem to exceed its
        // limit.
        const size_t now = held.fetch_add(count) + count;
        size_t seen = most.load();
        // Raises the maximum without a lock; a failed exchange reloads seen, and the loop stops
        // once another thread has stored a value at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        chunks.front()[0] = 1;  // the memory is there to write
        chunks.back()[kCopyChunkSize - 1] = 1;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        held.fetch_sub(count);
        pool.release(chunks);
        EXPECT_TRUE(chunks.empty());
      }
    });
  }
  threads.clear();
  EXPECT_LE(most.load(), kLimit);
  // One request asks for at most 20 chunks, so a higher maximum proves that at least two
  // overlapped.
  EXPECT_GT(most.load(), 20u);  // requests did run side by side
  EXPECT_EQ(pool.inUse(), 0u);
}

// Refusing or waiting for room within the limit would block a request for 6 of 4 chunks forever,
// so it is granted once the pool is idle.
TEST(CopyChunkPool, ARequestLargerThanThePoolRunsAloneAndIsNotKept) {
  CopyChunkPool pool(4);
  std::vector<char*> small = pool.acquire(2);
  std::atomic<bool> granted{false};
  std::jthread large([&] {
    std::vector<char*> chunks = pool.acquire(6);
    granted = true;
    EXPECT_EQ(pool.inUse(), 6u);
    pool.release(chunks);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(granted.load());  // waits until nothing else is held
  pool.release(small);
  large.join();
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(pool.inUse(), 0u);
  // Still four at a time after the oversized one.
  std::vector<char*> four = pool.acquire(4);
  // The extra two chunks did not raise the limit or stay counted as used.
  EXPECT_EQ(pool.inUse(), 4u);
  pool.release(four);
}

TEST(CopySenders, RunsEveryTaskOnItsThreadsAndFinishesQueuedOnesAtTheEnd) {
  // Declared outside the scope because queued tasks still add to it while senders is being
  // destroyed.
  std::atomic<int> sum{0};
  {
    CopySenders senders(3);
    for (int i = 1; i <= 100; ++i) {
      senders.submit([&sum, i] {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        sum += i;
      });
    }
  }
  // 1 + 2 + ... + 100 is 5050, so a task dropped or run twice would change the sum.
  EXPECT_EQ(sum.load(), 5050);
}

}  // namespace
}  // namespace hollin::client
