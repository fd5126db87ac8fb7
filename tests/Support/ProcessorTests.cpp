#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BrisekCore/Support/Processor.h"

namespace brisek {
namespace {

// CI runs the suites with fast paths twice, the second time with the variable set: this test
// then checks that every fast path is off.
TEST(Processor, TheEnvironmentForcesThePlainPaths) {
  const char* value = std::getenv(processor::plainPathsVariable);
  bool forced = value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  EXPECT_EQ(processor::plainPathsForced(), forced);
  const auto& features = processor::features();
  if (forced) {
    EXPECT_FALSE(features.sse2 || features.ssse3 || features.sse41 || features.popcnt ||
                 features.pclmul || features.avx2 || features.bmi1 || features.sha ||
                 features.avx512bw);
  }
#if defined(__x86_64__)
  if (!forced) {
    EXPECT_TRUE(features.sse2);  // part of x86-64 itself
  }
#endif
  // Read once: the same answer however often it is asked.
  EXPECT_EQ(&processor::features(), &features);
}

TEST(Processor, HugePageBlocksStartOnAHugePageAndHoldWholeOnes) {
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  for (std::size_t bytes :
       {std::size_t{1}, processor::hugePageBytes, processor::hugePageBytes + 1}) {
    std::unique_ptr<void, Free> block(processor::allocateHugePages(bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % processor::hugePageBytes, 0u);
    // Every byte up to the whole huge pages is the caller's.
    std::size_t whole = (bytes + processor::hugePageBytes - 1) / processor::hugePageBytes *
                        processor::hugePageBytes;
    std::memset(block.get(), 0x5A, whole);
    EXPECT_EQ(static_cast<unsigned char*>(block.get())[whole - 1], 0x5A);
  }
  // Advice on a range without a whole huge page in it, or none at all, is no error.
  char small[64];
  processor::adviseHugePages(small, sizeof small);
  processor::adviseHugePages(nullptr, 0);
}

}  // namespace
}  // namespace brisek
