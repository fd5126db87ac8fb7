/*
 * Reads CPUID and the environment once into a shared record, which both query functions return
 * from, so later changes to the variable go unseen. Separately, it rounds address ranges and sizes
 * to huge pages for the kernel hint and for aligned allocation, which gives that hint itself.
 */
#include "BrisekCore/Support/Processor.h"

#include <sys/mman.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace brisek::processor {

namespace {

bool forcedByEnvironment() {
  const char* value = std::getenv(plainPathsVariable);
  // Only "0" exactly counts as off: "00" or "false" forces the plain paths.
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

Features detect() {
  Features found;
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return found;
  found.sse2 = (d & bit_SSE2) != 0;
  found.ssse3 = (c & bit_SSSE3) != 0;
  found.sse41 = (c & bit_SSE4_1) != 0;
  found.popcnt = (c & bit_POPCNT) != 0;
  found.pclmul = (c & bit_PCLMUL) != 0;
  // The wide registers are usable only where the system saves them on a context switch: XCR0
  // holds the SSE and AVX state bits (0x6), and for AVX-512 the mask and both ZMM parts (0xE0).
  std::uint64_t saved = 0;
  // Without OSXSAVE, xgetbv is an invalid instruction; `saved` then stays 0, which rules out AVX2
  // and AVX-512 below.
  if ((c & bit_OSXSAVE) != 0) {
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    saved = (std::uint64_t{high} << 32) | low;
  }
  bool avx = (c & bit_AVX) != 0 && (saved & 0x6) == 0x6;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return found;
  found.avx2 = avx && (b & bit_AVX2) != 0;
  found.bmi1 = (b & bit_BMI) != 0;
  found.sha = (b & bit_SHA) != 0;
  found.avx512bw =
      avx && (saved & 0xE6) == 0xE6 && (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0;
#endif
  return found;
}

struct Detected {
  // Must stay declared before `features`, whose initializer reads it.
  bool forced = forcedByEnvironment();
  Features features = forced ? Features{} : detect();
};

const Detected& detected() {
  static const Detected once;
  return once;
}

}  // namespace

const Features& features() { return detected().features; }

bool plainPathsForced() { return detected().forced; }

void adviseHugePages(void* data, std::size_t bytes) noexcept {
  auto begin = reinterpret_cast<std::uintptr_t>(data);
  auto end = begin + bytes;
  // Start rounds up and end down, so no partial page is advised: 4 MiB at address 3 MiB gives 4 to
  // 6 MiB.
  begin = (begin + hugePageBytes - 1) & ~(hugePageBytes - 1);
  end &= ~(hugePageBytes - 1);
  // Only a hint: a refusal changes nothing.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void* allocateHugePages(std::size_t bytes) {
  if (bytes > SIZE_MAX - hugePageBytes) throw std::bad_alloc();
  // aligned_alloc wants a multiple of the alignment: 1 byte becomes 2 MiB.
  bytes = (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
  void* block = std::aligned_alloc(hugePageBytes, bytes);
  if (block == nullptr) throw std::bad_alloc();
  adviseHugePages(block, bytes);
  return block;
}

}  // namespace brisek::processor
