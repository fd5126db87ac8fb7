#pragma once

// What the engine asks of the processor and of the kernel's memory manager in one place: the
// instruction-set extensions its fast paths use, and memory on huge pages.

#include <cstddef>

namespace brisek::processor {

/// The x86 extensions that some fast path of the engine uses. Every such path has a plain C++
/// twin that gives the same results, taken where a feature is missing, on other processors and
/// when the plain paths are forced.
struct Features {
  bool sse2 = false;
  bool ssse3 = false;
  bool sse41 = false;
  bool popcnt = false;
  bool pclmul = false;
  /// AVX2 with the system saving the 256-bit registers.
  bool avx2 = false;
  bool bmi1 = false;
  /// The SHA extensions.
  bool sha = false;
  /// AVX-512 F and BW with the system saving the 512-bit and mask registers.
  bool avx512bw = false;
};

/// The name of the environment variable that forces the plain paths: set to anything but "" or
/// "0", `features()` reports none at all, so that tests reach every plain path on any machine.
inline constexpr const char* plainPathsVariable = "BRISEK_PLAIN_PATHS";

/// The features the fast paths may use in this process: the processor's, or none when the
/// plain paths are forced. Asked of the processor and the environment once, on the first call;
/// any thread.
const Features& features();

/// Whether the environment forces the plain paths (read once, with `features()`).
bool plainPathsForced();

/// The size of a huge page on x86-64 and of the transparent huge pages the kernel hands out.
inline constexpr std::size_t hugePageBytes = std::size_t{2} << 20;

/// Asks the kernel to back the whole huge pages inside `bytes` at `data` with huge pages. Only a
/// hint: where the system has no transparent huge pages, the memory keeps its small pages.
void adviseHugePages(void* data, std::size_t bytes) noexcept;

/// At least `bytes` of memory starting on a huge-page boundary, in whole huge pages, advised
/// for huge pages: the first touch of each 2 MiB then costs one page fault instead of 512.
/// Released with `std::free`. Throws `std::bad_alloc`.
void* allocateHugePages(std::size_t bytes);

}  // namespace brisek::processor
