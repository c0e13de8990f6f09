/*
 * Checks last-in-first-out order, the empty answer and exactly-once delivery, first on one thread
 * and then on four. In the threaded test each worker logs its pulls in its own vector; after the
 * joins the main thread drains the rest and counts how often each value turned up.
 */
#include "util/lockless_stack.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hollin::util {
namespace {

TEST(LocklessLinkedStack, PullOnEmptyFindsNothing) {
  LocklessLinkedStack<int> stack;
  EXPECT_FALSE(stack.Pull().has_value());
}

TEST(LocklessLinkedStack, ValuePushedOnceIsPulledOnce) {
  LocklessLinkedStack<int> stack;
  stack.Push(7);
  std::optional<int> pulled = stack.Pull();
  if (pulled) {
    EXPECT_EQ(*pulled, 7);
  } else {
    ADD_FAILURE() << "pushed value not found";
  }
  EXPECT_FALSE(stack.Pull().has_value());
}

TEST(LocklessLinkedStack, LastInFirstOutAcrossNodeReuseAndChunks) {
  LocklessLinkedStack<std::unique_ptr<int>> stack;
  // Past the first chunk, twice, so pulled nodes are reused and later chunks are addressed.
  constexpr int kCount = 300;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kCount; ++i) {
      stack.Push(std::make_unique<int>(i));
    }
    for (int i = kCount - 1; i >= 0; --i) {
      std::optional<std::unique_ptr<int>> pulled = stack.Pull();
      // Two layers can be empty, the optional and the pointer inside it, so both are tested before
      // the double dereference below.
      if (!pulled || !*pulled) {
        ADD_FAILURE() << "missing value " << i;
        return;
      }
      EXPECT_EQ(**pulled, i);
    }
    EXPECT_FALSE(stack.Pull().has_value());
  }
  // Values left in the stack are destroyed with it (checked by the leak sanitizer).
  stack.Push(std::make_unique<int>(1));
}

TEST(LocklessLinkedStack, ConcurrentPushAndPullLoseAndDuplicateNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  LocklessLinkedStack<int> stack;
  std::vector<std::vector<int>> pulledBy(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; the objects taken by
    // reference live until after the joins.
    threads.emplace_back([&, t] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      std::vector<int>& mine = pulledBy[t];
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each thread its own range: thread 2 at i = 5 pushes 40005, so the values from 0 to
        // 79999 are distinct and can index seen.
        stack.Push(t * kPerThread + i);
        // Pull in bursts so the stack grows and shrinks and nodes are reused under contention.
        if (i % 3 != 0) {
          if (std::optional<int> value = stack.Pull()) {
            mine.push_back(*value);
          }
        }
      }
    });
  }
  go.store(true);
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::vector<int> seen(kThreads * kPerThread, 0);
  for (const std::vector<int>& values : pulledBy) {
    for (int value : values) {
      ++seen[value];
    }
  }
  // At least 4 * 6667 values are still here, since the pushes at i = 0, 3, 6 and so on have no
  // pull after them.
  while (std::optional<int> value = stack.Pull()) {
    ++seen[*value];
  }
  for (size_t value = 0; value < seen.size(); ++value) {
    if (seen[value] != 1) {
      ADD_FAILURE() << "value " << value << " pulled " << seen[value] << " times";
      return;
    }
  }
}

}  // namespace
}  // namespace hollin::util
