#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "BrisekCore/Support/Sha256Lanes.h"

namespace brisek {
namespace {

Sha256Lanes::Digest openSsl(const std::uint8_t* data, std::size_t size) {
  Sha256Lanes::Digest digest{};
  unsigned length = 0;
  EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::vector<std::uint8_t> randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// Run on the SHA extensions (and AVX-512) where the processor has them, and on the plain C++
// rounds when it lacks them or the plain paths are forced.
class Sha256LanesTest : public ::testing::Test {};

TEST_F(Sha256LanesTest, OneStreamMatchesOpenSslForEveryShortLengthAndSplit) {
  auto bytes = randomBytes(300, 1);
  Sha256Lanes::Stream stream;
  for (std::size_t size = 0; size <= 300; ++size) {
    auto expected = openSsl(bytes.data(), size);
    stream.update(bytes.data(), size);
    ASSERT_EQ(stream.finish(), expected) << size;
    // The same input fed in two pieces split at every eleventh point: pieces that end inside a
    // block, complete a pending one, or hold several blocks.
    for (std::size_t split = 0; split <= size; split += 11) {
      stream.update(bytes.data(), split);
      stream.update(bytes.data() + split, size - split);
      ASSERT_EQ(stream.finish(), expected) << size << " split at " << split;
    }
  }
}

TEST_F(Sha256LanesTest, LanesMatchOpenSslStreamByStreamWithUnequalPiecesAndPendingBlocks) {
  // Up to sixteen streams (one to five on the SHA extensions, more in 512-bit vectors where the
  // processor has them) of different content and lengths, fed together in pieces of odd sizes so
  // that each call has streams with and without pending bytes and with different block counts.
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t k = 0; k < Sha256Lanes::maxLanes; ++k) {
    inputs.push_back(randomBytes((300 << 10) + 977 * k + 13, static_cast<std::uint32_t>(k + 7)));
  }
  const std::size_t pieceSizes[] = {1, 63, 64, 65, 4096, 100'003};
  for (std::size_t lanes = 1; lanes <= Sha256Lanes::maxLanes; ++lanes) {
    for (std::size_t piece : pieceSizes) {
      std::vector<Sha256Lanes::Stream> streams(lanes);
      std::vector<std::size_t> offsets(lanes, 0);
      for (std::size_t round = 0;; ++round) {
        Sha256Lanes::Stream* active[Sha256Lanes::maxLanes];
        const void* data[Sha256Lanes::maxLanes];
        std::size_t sizes[Sha256Lanes::maxLanes];
        std::size_t count = 0;
        for (std::size_t k = 0; k < lanes; ++k) {
          // Each lane's piece differs a little, so the lanes drift apart within blocks.
          std::size_t want = piece + (round + k) % 3;
          std::size_t size = std::min(want, inputs[k].size() - offsets[k]);
          if (size == 0) continue;
          active[count] = &streams[k];
          data[count] = inputs[k].data() + offsets[k];
          sizes[count] = size;
          offsets[k] += size;
          ++count;
        }
        if (count == 0) break;
        Sha256Lanes::update(active, data, sizes, count);
        if (piece == 1 && round > 1000) {
          // Byte by byte is slow: finish the rest in one call per stream.
          for (std::size_t k = 0; k < lanes; ++k) {
            streams[k].update(inputs[k].data() + offsets[k], inputs[k].size() - offsets[k]);
            offsets[k] = inputs[k].size();
          }
        }
      }
      for (std::size_t k = 0; k < lanes; ++k) {
        ASSERT_EQ(streams[k].finish(), openSsl(inputs[k].data(), inputs[k].size()))
            << lanes << " lanes, pieces of " << piece << ", stream " << k;
      }
    }
  }
}

TEST_F(Sha256LanesTest, KnownDigestsAndReuseAfterFinish) {
  Sha256Lanes::Stream stream;
  stream.update("abc", 3);
  auto abc = stream.finish();
  EXPECT_EQ(abc[0], 0xba);
  EXPECT_EQ(abc[31], 0xad);
  auto empty = stream.finish();
  EXPECT_EQ(empty[0], 0xe3);
  EXPECT_EQ(empty[31], 0x55);
}

}  // namespace
}  // namespace brisek
