#include "BrisekCore/Catalog/Sha256.h"

#include <openssl/evp.h>

#include <new>

namespace brisek {

namespace {

/// SHA-256 of OpenSSL, fetched from its provider once: an implicit fetch at every start of a
/// hash takes a lock of the provider's method store.
const EVP_MD* sha256Method() {
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, sha256Method(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(context_, data, size);
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned length = 0;
  EVP_DigestFinal_ex(context_, digest.data(), &length);
  if (EVP_DigestInit_ex(context_, nullptr, nullptr) != 1) throw std::bad_alloc();
  return digest;
}

void Sha256::restart() {
  if (EVP_DigestInit_ex(context_, nullptr, nullptr) != 1) throw std::bad_alloc();
}

Sha256& Sha256::ofThread() {
  thread_local Sha256 hash;
  return hash;
}

}  // namespace brisek
