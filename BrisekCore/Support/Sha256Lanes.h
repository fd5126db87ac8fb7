#pragma once

// SHA-256 (FIPS 180-4) of several independent streams at once, fast on processors with the SHA
// extensions.

#include <array>
#include <cstddef>
#include <cstdint>

namespace brisek {

/// SHA-256 whose block function runs on up to `maxLanes` streams in one loop. With the SHA
/// extensions, one stream's rounds form a chain of dependent instructions whose latency, not the
/// processor's throughput, bounds a single hash; the rounds of independent streams fill those
/// gaps, so two streams hashed together take little longer than one. With AVX-512, sixteen
/// streams are hashed in the sixteen lanes of 512-bit vectors, their blocks transposed so that
/// one vector holds the same word of every stream.
///
/// Without the SHA extensions (on other processors, or with the plain paths forced) the streams
/// are hashed one by one in plain C++: the same digests, but slower than OpenSSL's EVP, which a
/// caller should use instead where `available()` is false. Values are plain and not shared: each
/// stream belongs to one thread at a time. Nothing throws or allocates.
class Sha256Lanes {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  static constexpr std::size_t maxLanes = 16;
  /// From this many streams on, where the processor has AVX-512, `update` hashes all of them in
  /// the lanes of 512-bit vectors instead (sixteen at a time, unused lanes wasted).
  static constexpr std::size_t wideFrom = 13;

  /// True when the processor has the SHA extensions, SSSE3 and SSE4.1 and the plain paths are
  /// not forced (see `processor::features`).
  static bool available();
  /// How many streams to hash at once for the most bytes per second: 16 where the processor has
  /// AVX-512 as well, 3 with the SHA extensions alone (the third still gains, a fourth spills
  /// registers), 1 without them.
  static std::size_t preferredLanes();

  /// The running hash of one stream.
  class Stream {
   public:
    Stream() { reset(); }
    /// Starts over with empty input.
    void reset();
    /// Feeds `size` bytes of one stream.
    void update(const void* data, std::size_t size);
    /// The digest of everything fed since the last reset; leaves the stream reset.
    Digest finish();

   private:
    friend class Sha256Lanes;
    std::uint32_t state_[8];
    std::uint64_t length_ = 0;
    std::uint8_t pending_[64];
    std::size_t pendingSize_ = 0;
  };

  /// Feeds `sizes[k]` bytes at `data[k]` to `*streams[k]` for each k below `count` (at most
  /// `maxLanes`, streams distinct). Whole blocks are hashed together across the streams that
  /// have them; a partial block waits in its stream for the next call or `finish`. The result is
  /// that of feeding each stream on its own.
  static void update(Stream* const* streams, const void* const* data, const std::size_t* sizes,
                     std::size_t count);
};

}  // namespace brisek
