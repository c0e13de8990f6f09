// Many threads on one lock-free stack or buffer pool at once: every value comes out exactly
// once, and what a thread put in is what the next holder sees. Also the cases the
// ThreadSanitizer build runs (`make tsan`), which reports any unsynchronised access.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/buffer_pool.h"
#include "util/lockless_stack.h"

namespace hollin::util {
namespace {

// Starts `count` threads running body(thread number) together and waits for all of them.
template <class Body>
void runTogether(int count, Body body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      body(t);
    });
  }
  go.store(true);
  for (std::thread& thread : threads) {
    thread.join();
  }
}

// A heap value whose fields the pusher writes and the puller reads: a missing hand-off
// shows as a wrong check or a reported race.
struct Payload {
  int value = 0;
  int check = 0;
};

struct StackShape {
  const char* name;
  int pushers;
  int pullers;
  int perPusher;
};

TEST(LocklessLinkedStackConcurrent, PushersAndPullersLoseAndDuplicateNothing) {
  const std::vector<StackShape> shapes = {
      {"one pusher, many pullers", 1, 6, 30000},
      {"many pushers, one puller", 6, 1, 5000},
      {"many of both", 4, 4, 10000},
  };
  for (const StackShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const int total = shape.pushers * shape.perPusher;
    LocklessLinkedStack<std::unique_ptr<Payload>> stack;
    std::atomic<int> pulledCount{0};
    std::vector<std::vector<int>> pulledBy(shape.pullers);
    std::atomic<int> badChecks{0};
    runTogether(shape.pushers + shape.pullers, [&](int t) {
      if (t < shape.pushers) {
        for (int i = 0; i < shape.perPusher; ++i) {
          const int value = t * shape.perPusher + i;
          stack.Push(std::make_unique<Payload>(Payload{value, ~value}));
        }
        return;
      }
      std::vector<int>& mine = pulledBy[t - shape.pushers];
      while (pulledCount.load() < total) {
        if (std::optional<std::unique_ptr<Payload>> got = stack.Pull()) {
          if ((*got)->check != ~(*got)->value) {
            badChecks.fetch_add(1);
          }
          mine.push_back((*got)->value);
          pulledCount.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
    EXPECT_EQ(badChecks.load(), 0);
    EXPECT_FALSE(stack.Pull().has_value());
    std::vector<int> seen(total, 0);
    for (const std::vector<int>& values : pulledBy) {
      for (int value : values) {
        ++seen[value];
      }
    }
    for (int value = 0; value < total; ++value) {
      if (seen[value] != 1) {
        ADD_FAILURE() << "value " << value << " pulled " << seen[value] << " times";
        break;
      }
    }
  }
}

TEST(BufferPoolConcurrent, BorrowersNeverShareABufferAndAllComeBack) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  BufferPool pool;
  std::vector<std::vector<const char*>> seenBy(kThreads);
  std::atomic<int> clobbered{0};
  runTogether(kThreads, [&](int t) {
    const char stamp = static_cast<char>('A' + t);
    // Writes the holder's stamp at both ends and the middle, lets others run, checks it.
    auto use = [&](PooledBuffer& buffer) {
      for (size_t at : {size_t{0}, buffer.size() / 2, buffer.size() - 1}) {
        buffer.data()[at] = stamp;
      }
      std::this_thread::yield();
      for (size_t at : {size_t{0}, buffer.size() / 2, buffer.size() - 1}) {
        if (buffer.data()[at] != stamp) {
          clobbered.fetch_add(1);
        }
      }
      seenBy[t].push_back(buffer.data());
    };
    for (int round = 0; round < kRounds; ++round) {
      PooledBuffer first = pool.borrow();
      use(first);
      if (round % 4 == 0) {
        // Two at once, one handed over by a move: the pool has to grow and take both back.
        PooledBuffer second = pool.borrow();
        use(second);
        first = std::move(second);
        use(first);
      }
    }
  });
  EXPECT_EQ(clobbered.load(), 0);

  std::map<const char*, int> pooled;
  while (std::optional<std::vector<char>> buffer = pool.stack().Pull()) {
    EXPECT_EQ(buffer->size(), kPoolBufferSize);
    ++pooled[buffer->data()];
  }
  EXPECT_LE(pooled.size(), static_cast<size_t>(2 * kThreads));
  for (const auto& [data, count] : pooled) {
    EXPECT_EQ(count, 1) << "a buffer was given back twice";
  }
  for (const std::vector<const char*>& seen : seenBy) {
    for (const char* data : seen) {
      if (!pooled.contains(data)) {
        ADD_FAILURE() << "a borrowed buffer never came back";
        return;
      }
    }
  }
}

}  // namespace
}  // namespace hollin::util
