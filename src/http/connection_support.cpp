/*
 * Helpers for serving connections: log lines, the date text, checks on statuses and header fields,
 * and a CPU count. They work independently, and the date cache is kept per thread, so it needs no
 * lock. The two stack functions act only in AddressSanitizer builds and are empty otherwise.
 */
#include "http/connection_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <sched.h>
#include <thread>

// GCC names an ASan build with a macro, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define HOLLIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOLLIN_ASAN 1
#endif
#endif
#if defined(HOLLIN_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include "util/strings.h"

namespace hollin::http {

void logLine(std::string_view text) {
  char stamp[32];
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  // Written with one call, so lines from several threads do not mix.
  const std::string line = std::string(stamp) + std::string(text) + "\n";
  fputs(line.c_str(), stderr);
}

unsigned usableCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // The affinity mask can hold fewer CPUs than the machine has. The fallback may report 0, hence
  // the minimum of 1.
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    if (const int count = CPU_COUNT(&mask); count > 0) {
      return static_cast<unsigned>(count);
    }
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

std::string httpDate() {
  // Every answer carries it and it changes once a second: each thread formats it once then.
  thread_local time_t shownSecond = -1;
  thread_local char text[64];
  const time_t now = time(nullptr);
  if (now != shownSecond) {
    struct tm utc {};
    gmtime_r(&now, &utc);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    shownSecond = now;
  }
  return text;
}

bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

bool isHeaderToken(std::string_view name) {
  static constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    // Leaves out controls, the blank, DEL and bytes from 128 up.
    for (int c = 33; c < 127; ++c) {
      table[static_cast<size_t>(c)] =
          std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
          std::string_view::npos;
    }
    return table;
  }();
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

void appendCleanHeaderValue(std::string& out, std::string_view value) {
  const size_t start = out.size();
  out += util::trimSpace(value);
  // Only the appended part is changed: "a\r\nb" becomes "a", two blanks and "b", so a value cannot
  // end its header line early.
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
      [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
}

[[gnu::noinline]] void unpoisonDeadStack([[maybe_unused]] const char* stackMark) {
#if defined(HOLLIN_ASAN)
  char here = 0;
  const char* low = stackMark - kStackSize + 2 * 4096;
  // The stack grows downward, so the bytes between low and this frame belong to calls that have
  // returned. Inlining would place here in the caller's frame.
  if (&here > low) {
    __asan_unpoison_memory_region(low, static_cast<size_t>(&here - low));
  }
#endif
}

void unpoisonStack([[maybe_unused]] const boost::context::stack_context& stack) {
#if defined(HOLLIN_ASAN)
  // sp is the top of the stack, so its lowest byte lies size below.
  __asan_unpoison_memory_region(static_cast<const char*>(stack.sp) - stack.size, stack.size);
#endif
}

}  // namespace hollin::http
