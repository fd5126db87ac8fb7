#include "BrisekCore/Support/Sha256Lanes.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace brisek {

namespace {

alignas(16) constexpr std::uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t initialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

/// Hashes `blocks` 64-byte blocks of each of N streams into their states (a, b, ..., h). The
/// extension's round instruction keeps the state as two halves, (a, b, e, f) and (c, d, g, h),
/// and does two rounds; each group of four rounds takes four message words plus constants. The
/// lanes' instructions are independent, so the processor overlaps their chains.
template <std::size_t N>
__attribute__((target("sha,sse4.1,ssse3"))) void compress(std::uint32_t* const* states,
                                                          const std::uint8_t* const* data,
                                                          std::size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i abef[N], cdgh[N];
#pragma GCC unroll 4
  for (std::size_t l = 0; l < N; ++l) {
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l] + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    abef[l] = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh[l] = _mm_blend_epi16(efgh, cdab, 0xF0);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    __m128i savedAbef[N], savedCdgh[N], w[N][4];
#pragma GCC unroll 4
    for (std::size_t l = 0; l < N; ++l) {
      savedAbef[l] = abef[l];
      savedCdgh[l] = cdgh[l];
      const std::uint8_t* block = data[l] + 64 * b;
#pragma GCC unroll 4
      for (std::size_t j = 0; j < 4; ++j) {
        w[l][j] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * j)), byteSwap);
      }
    }
#pragma GCC unroll 16
    for (std::size_t g = 0; g < 16; ++g) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(roundConstants + 4 * g));
#pragma GCC unroll 4
      for (std::size_t l = 0; l < N; ++l) {
        if (g >= 4) {
          // Words 4g..4g+3 from the four groups before them: the sigma-0 terms of group g-4
          // and g-3, words 4g-7..4g-4, then the sigma-1 terms of group g-1.
          __m128i early = _mm_sha256msg1_epu32(w[l][g & 3], w[l][(g + 1) & 3]);
          __m128i middle = _mm_alignr_epi8(w[l][(g + 3) & 3], w[l][(g + 2) & 3], 4);
          w[l][g & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(early, middle), w[l][(g + 3) & 3]);
        }
        __m128i message = _mm_add_epi32(w[l][g & 3], k);
        cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], message);
        abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(message, 0x0E));
      }
    }
#pragma GCC unroll 4
    for (std::size_t l = 0; l < N; ++l) {
      abef[l] = _mm_add_epi32(abef[l], savedAbef[l]);
      cdgh[l] = _mm_add_epi32(cdgh[l], savedCdgh[l]);
    }
  }
#pragma GCC unroll 4
  for (std::size_t l = 0; l < N; ++l) {
    __m128i feba = _mm_shuffle_epi32(abef[l], 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh[l], 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l] + 4), _mm_alignr_epi8(dchg, feba, 8));
  }
}

bool detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool ssse3 = (c & bit_SSSE3) != 0;
  bool sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  bool sha = (b & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}

}  // namespace

bool Sha256Lanes::available() {
  static const bool present = detect();
  return present;
}

void Sha256Lanes::Stream::reset() {
  std::memcpy(state_, initialState, sizeof state_);
  length_ = 0;
  pendingSize_ = 0;
}

void Sha256Lanes::Stream::update(const void* data, std::size_t size) {
  Stream* self = this;
  Sha256Lanes::update(&self, &data, &size, 1);
}

Sha256Lanes::Digest Sha256Lanes::Stream::finish() {
  // The padding: a one bit, zeros to 56 bytes past a block boundary, the length in bits.
  std::uint64_t bits = length_ * 8;
  std::uint8_t tail[128] = {};
  std::size_t used = pendingSize_;
  std::memcpy(tail, pending_, used);
  tail[used] = 0x80;
  std::size_t total = used + 1 + 8 <= 64 ? 64 : 128;
  for (std::size_t i = 0; i < 8; ++i) tail[total - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  std::uint32_t* state = state_;
  const std::uint8_t* blocks = tail;
  compress<1>(&state, &blocks, total / 64);
  Digest digest;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
    }
  }
  reset();
  return digest;
}

void Sha256Lanes::update(Stream* const* streams, const void* const* data, const std::size_t* sizes,
                         std::size_t count) {
  count = std::min(count, maxLanes);
  if (count == 0) return;
  const std::uint8_t* at[maxLanes] = {};
  std::size_t left[maxLanes] = {};
  std::uint32_t* states[maxLanes] = {};
  for (std::size_t k = 0; k < count; ++k) {
    Stream& stream = *streams[k];
    at[k] = static_cast<const std::uint8_t*>(data[k]);
    left[k] = sizes[k];
    states[k] = stream.state_;
    stream.length_ += sizes[k];
    // Complete a block begun by an earlier call first.
    if (stream.pendingSize_ > 0) {
      std::size_t take = std::min(left[k], 64 - stream.pendingSize_);
      std::memcpy(stream.pending_ + stream.pendingSize_, at[k], take);
      stream.pendingSize_ += take;
      at[k] += take;
      left[k] -= take;
      if (stream.pendingSize_ == 64) {
        const std::uint8_t* block = stream.pending_;
        compress<1>(&states[k], &block, 1);
        stream.pendingSize_ = 0;
      }
    }
  }
  std::size_t shared = left[0] / 64;
  for (std::size_t k = 1; k < count; ++k) shared = std::min(shared, left[k] / 64);
  if (shared > 0) {
    switch (count) {
      case 1: compress<1>(states, at, shared); break;
      case 2: compress<2>(states, at, shared); break;
      case 3: compress<3>(states, at, shared); break;
      default: compress<4>(states, at, shared); break;
    }
    for (std::size_t k = 0; k < count; ++k) {
      at[k] += 64 * shared;
      left[k] -= 64 * shared;
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    Stream& stream = *streams[k];
    std::size_t whole = left[k] / 64;
    if (whole > 0) {
      compress<1>(&states[k], &at[k], whole);
      at[k] += 64 * whole;
      left[k] -= 64 * whole;
    }
    if (left[k] > 0) {
      // Only a stream without a pending block, or one whose input ended inside it, gets here.
      std::memcpy(stream.pending_ + stream.pendingSize_, at[k], left[k]);
      stream.pendingSize_ += left[k];
    }
  }
}

}  // namespace brisek
