// Coroutine stacks under AddressSanitizer: marks left by frames that never returned must be
// gone before a stack serves another coroutine, or the sanitizer reports faults that are not.
#include "http/connection_support.h"

#include <cstdint>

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

}  // namespace
}  // namespace hollin::http
