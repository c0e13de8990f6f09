// Coroutine stacks under AddressSanitizer: marks left by frames that never returned must be
// gone before a stack serves another coroutine, or the sanitizer reports faults that are not.
#include "http/connection_support.h"

#include <cstdint>
#include <sched.h>
#include <thread>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif
#if defined(TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace hollin::http {
namespace {

TEST(CoroutineStack, StacksAndDeadFramesAreCleared) {
#if !defined(TEST_ASAN)
  GTEST_SKIP() << "needs an AddressSanitizer build";
#else
  CoroutineStack stacks;
  boost::context::stack_context stack = stacks.allocate();
  char* top = static_cast<char*>(stack.sp);
  // Marks as an ended coroutine's first frames leave them, near the top of its stack.
  __asan_poison_memory_region(top - 256, 64);
  ASSERT_TRUE(__asan_address_is_poisoned(top - 200));
  unpoisonStack(stack);
  EXPECT_FALSE(__asan_address_is_poisoned(top - 200));

  // Frames an exception unwound, below the frame that caught it.
  char mark = 0;
  const auto* dead = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(&mark) - 16 * 1024);
  __asan_poison_memory_region(dead, 64);
  ASSERT_TRUE(__asan_address_is_poisoned(dead));
  unpoisonDeadStack(&mark);
  EXPECT_FALSE(__asan_address_is_poisoned(dead));
  stacks.deallocate(stack);
#endif
}

// A server started under taskset or in a container's cpuset runs one loop per CPU it may use,
// not one per CPU of the machine.
TEST(UsableCpus, FollowTheAffinityMask) {
  std::thread([] {
    cpu_set_t mask;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
    EXPECT_EQ(usableCpus(), static_cast<unsigned>(CPU_COUNT(&mask)));
    int first = 0;
    while (!CPU_ISSET(first, &mask)) {
      ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usableCpus(), 1u);
  }).join();
}

}  // namespace
}  // namespace hollin::http
