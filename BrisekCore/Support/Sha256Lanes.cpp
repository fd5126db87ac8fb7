#include "BrisekCore/Support/Sha256Lanes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>

#include "BrisekCore/Support/Processor.h"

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

/// Hashes `blocks` 64-byte blocks of one stream into its state (a, b, ..., h), in plain C++: the
/// rounds of FIPS 180-4 one after the other.
void compressPlain(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, data += 64) {
    std::uint32_t w[64];
    for (std::size_t t = 0; t < 16; ++t) {
      w[t] = std::uint32_t{data[4 * t]} << 24 | std::uint32_t{data[4 * t + 1]} << 16 |
             std::uint32_t{data[4 * t + 2]} << 8 | std::uint32_t{data[4 * t + 3]};
    }
    for (std::size_t t = 16; t < 64; ++t) {
      std::uint32_t s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      std::uint32_t s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], bb = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (std::size_t t = 0; t < 64; ++t) {
      std::uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +
                         ((e & f) ^ (~e & g)) + roundConstants[t] + w[t];
      std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) +
                         ((a & bb) ^ (a & c) ^ (bb & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = bb;
      bb = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += bb;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)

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

// ---- Sixteen streams in the lanes of 512-bit vectors ----------------------------------------

// GCC 12 warns inside its own AVX-512 intrinsics, whose unused merge operands are left undefined
// on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define BRISEK_WIDE __attribute__((target("avx512f,avx512bw"), always_inline)) inline

template <int N>
BRISEK_WIDE __m512i rotr(__m512i x) {
  return _mm512_ror_epi32(x, N);
}
BRISEK_WIDE __m512i xor3(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi32(a, b, c, 0x96);
}

/// Transposes 16 rows of 16 words: word j of row i becomes word i of row j. Words are swapped
/// within 128-bit quarters, then pairs of words, then quarters between rows.
BRISEK_WIDE void transpose(__m512i (&r)[16]) {
  __m512i t[16];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
  }
  __m512i u[16];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    u[4 * k + 0] = _mm512_unpacklo_epi64(t[4 * k + 0], t[4 * k + 2]);
    u[4 * k + 1] = _mm512_unpackhi_epi64(t[4 * k + 0], t[4 * k + 2]);
    u[4 * k + 2] = _mm512_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = _mm512_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
  }
  // u[4k + c], quarter j: word 4j + c of rows 4k to 4k + 3.
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    __m512i v0 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x44);
    __m512i v1 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xEE);
    __m512i v2 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x44);
    __m512i v3 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xEE);
    r[c] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    r[4 + c] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
    r[8 + c] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    r[12 + c] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
  }
}

/// One round of the compression function on sixteen lanes; the caller rotates the names.
BRISEK_WIDE void wideRound(__m512i a, __m512i b, __m512i c, __m512i& d, __m512i e, __m512i f,
                           __m512i g, __m512i& h, __m512i wk) {
  __m512i t1 = _mm512_add_epi32(
      _mm512_add_epi32(h, xor3(rotr<6>(e), rotr<11>(e), rotr<25>(e))),
      _mm512_add_epi32(_mm512_ternarylogic_epi32(e, f, g, 0xCA), wk));
  __m512i t2 = _mm512_add_epi32(xor3(rotr<2>(a), rotr<13>(a), rotr<22>(a)),
                                _mm512_ternarylogic_epi32(a, b, c, 0xE8));
  d = _mm512_add_epi32(d, t1);
  h = _mm512_add_epi32(t1, t2);
}

/// Hashes `blocks` blocks of each of 16 streams. Vector i holds word i of the state, or of the
/// message, of every stream; the message blocks are transposed into that form as they are read.
__attribute__((target("avx512f,avx512bw"))) void compressWide(std::uint32_t* const* states,
                                                              const std::uint8_t* const* data,
                                                              std::size_t blocks) {
  alignas(64) std::uint32_t gathered[8][16];
  for (std::size_t l = 0; l < 16; ++l) {
    for (std::size_t i = 0; i < 8; ++i) gathered[i][l] = states[l][i];
  }
  __m512i s[8];
  for (std::size_t i = 0; i < 8; ++i) s[i] = _mm512_load_si512(gathered[i]);
  const __m512i byteSwap = _mm512_broadcast_i32x4(
      _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
  for (std::size_t b = 0; b < blocks; ++b) {
    __m512i w[16];
#pragma GCC unroll 16
    for (std::size_t l = 0; l < 16; ++l) {
      w[l] = _mm512_shuffle_epi8(_mm512_loadu_si512(data[l] + 64 * b), byteSwap);
    }
    transpose(w);
    __m512i a = s[0], bb = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 8
    for (std::size_t t = 0; t < 64; t += 8) {
      __m512i wk[8];
#pragma GCC unroll 8
      for (std::size_t i = 0; i < 8; ++i) {
        std::size_t r = t + i;
        if (r >= 16) {
          __m512i w2 = w[(r - 2) & 15], w15 = w[(r - 15) & 15];
          __m512i sigma1 = xor3(rotr<17>(w2), rotr<19>(w2), _mm512_srli_epi32(w2, 10));
          __m512i sigma0 = xor3(rotr<7>(w15), rotr<18>(w15), _mm512_srli_epi32(w15, 3));
          w[r & 15] = _mm512_add_epi32(_mm512_add_epi32(w[r & 15], sigma0),
                                       _mm512_add_epi32(w[(r - 7) & 15], sigma1));
        }
        wk[i] = _mm512_add_epi32(w[r & 15], _mm512_set1_epi32(static_cast<int>(roundConstants[r])));
      }
      wideRound(a, bb, c, d, e, f, g, h, wk[0]);
      wideRound(h, a, bb, c, d, e, f, g, wk[1]);
      wideRound(g, h, a, bb, c, d, e, f, wk[2]);
      wideRound(f, g, h, a, bb, c, d, e, wk[3]);
      wideRound(e, f, g, h, a, bb, c, d, wk[4]);
      wideRound(d, e, f, g, h, a, bb, c, wk[5]);
      wideRound(c, d, e, f, g, h, a, bb, wk[6]);
      wideRound(bb, c, d, e, f, g, h, a, wk[7]);
    }
    s[0] = _mm512_add_epi32(s[0], a);
    s[1] = _mm512_add_epi32(s[1], bb);
    s[2] = _mm512_add_epi32(s[2], c);
    s[3] = _mm512_add_epi32(s[3], d);
    s[4] = _mm512_add_epi32(s[4], e);
    s[5] = _mm512_add_epi32(s[5], f);
    s[6] = _mm512_add_epi32(s[6], g);
    s[7] = _mm512_add_epi32(s[7], h);
  }
  for (std::size_t i = 0; i < 8; ++i) _mm512_store_si512(gathered[i], s[i]);
  for (std::size_t l = 0; l < 16; ++l) {
    for (std::size_t i = 0; i < 8; ++i) states[l][i] = gathered[i][l];
  }
}

#pragma GCC diagnostic pop

#endif

/// Which of the fast paths the process takes, asked once.
struct Paths {
  bool sha = false;
  bool wide = false;

  static const Paths& get() {
    static const Paths paths = [] {
      const auto& features = processor::features();
      Paths found;
      found.sha = features.sha && features.ssse3 && features.sse41;
      found.wide = found.sha && features.avx512bw;
      return found;
    }();
    return paths;
  }
};

/// Hashes `blocks` blocks of each of the `count` streams (at most three) whose states and data
/// are given: with the SHA extensions where the processor has them, else one by one in plain C++.
void compressSome(std::uint32_t* const* states, const std::uint8_t* const* data, std::size_t count,
                  std::size_t blocks) {
#if defined(__x86_64__)
  if (Paths::get().sha) {
    switch (count) {
      case 1: compress<1>(states, data, blocks); return;
      case 2: compress<2>(states, data, blocks); return;
      default: compress<3>(states, data, blocks); return;
    }
  }
#endif
  for (std::size_t k = 0; k < count; ++k) compressPlain(states[k], data[k], blocks);
}

/// Hashes `blocks` blocks of each of the `count` streams whose states and data are given (arrays
/// of `Sha256Lanes::maxLanes`): in the lanes of 512-bit vectors from `wideFrom` streams on where
/// the processor has AVX-512, else three at a time.
void compressAll(std::uint32_t** states, const std::uint8_t** data, std::size_t count,
                 std::size_t blocks) {
#if defined(__x86_64__)
  if (count >= Sha256Lanes::wideFrom && Paths::get().wide) {
    // Lanes beyond `count` hash a copy of the first stream's blocks into scratch states.
    std::uint32_t scratch[16][8] = {};
    for (std::size_t l = count; l < 16; ++l) {
      states[l] = scratch[l];
      data[l] = data[0];
    }
    compressWide(states, data, blocks);
    return;
  }
#endif
  // Three streams at a time keep the round units busy; more only spill registers.
  for (std::size_t k = 0; k < count; k += 3) {
    compressSome(states + k, data + k, std::min<std::size_t>(count - k, 3), blocks);
  }
}

}  // namespace

bool Sha256Lanes::available() { return Paths::get().sha; }

std::size_t Sha256Lanes::preferredLanes() {
  if (!Paths::get().sha) return 1;
  return Paths::get().wide ? 16 : 3;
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
  compressSome(&state, &blocks, 1, total / 64);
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
        compressSome(&states[k], &block, 1, 1);
        stream.pendingSize_ = 0;
      }
    }
  }
  // The streams with whole blocks left, together, as many blocks as each of them has; again
  // for those with more, until no stream has a whole block left.
  while (true) {
    std::uint32_t* groupStates[maxLanes];
    const std::uint8_t* groupData[maxLanes];
    std::size_t members[maxLanes];
    std::size_t size = 0;
    std::size_t shared = 0;
    for (std::size_t k = 0; k < count; ++k) {
      std::size_t blocks = left[k] / 64;
      if (blocks == 0) continue;
      shared = size == 0 ? blocks : std::min(shared, blocks);
      groupStates[size] = states[k];
      groupData[size] = at[k];
      members[size++] = k;
    }
    if (size == 0) break;
    compressAll(groupStates, groupData, size, shared);
    for (std::size_t m = 0; m < size; ++m) {
      at[members[m]] += 64 * shared;
      left[members[m]] -= 64 * shared;
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    Stream& stream = *streams[k];
    if (left[k] > 0) {
      // Only a stream without a pending block, or one whose input ended inside it, gets here.
      std::memcpy(stream.pending_ + stream.pendingSize_, at[k], left[k]);
      stream.pendingSize_ += left[k];
    }
  }
}

}  // namespace brisek
