#pragma once

// SHA-256 through OpenSSL's EVP interface (its SHA-NI code where the processor has it), for
// the duplicate finder's single-stream hashes: files hashed one at a time and folder proofs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct evp_md_ctx_st;

namespace brisek {

/// One value serves many hashes: `finish` leaves it ready for the next.
class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  Digest finish();
  /// Starts over, dropping what was fed since the last `finish`.
  void restart();

  /// The calling thread's hash, for one hash at a time.
  static Sha256& ofThread();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace brisek
