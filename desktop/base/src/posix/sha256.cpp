// SHA-256 through libcrypto's EVP digest, which picks the processor's SHA extensions or SIMD code.
#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "ovisk/base/text.h"

namespace ovisk {
namespace {

// Fetched once: OpenSSL 3 would otherwise look the algorithm up again at every start.
const EVP_MD* sha256_digest() {
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!digest) throw std::runtime_error("libcrypto offers no SHA-256");
  return digest;
}

}  // namespace

// The context is libcrypto's EVP_MD_CTX under our opaque name.
void Sha256Stream::ContextDeleter::operator()(Context* context) const {
  EVP_MD_CTX_free(reinterpret_cast<EVP_MD_CTX*>(context));
}

Sha256Stream::Sha256Stream() {
  const EVP_MD* digest = sha256_digest();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::bad_alloc();
  context_.reset(reinterpret_cast<Context*>(ctx));
  if (EVP_DigestInit_ex(ctx, digest, nullptr) != 1) throw std::runtime_error("cannot start a SHA-256 digest");
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (!context_) throw std::logic_error("SHA-256 stream was moved from");
  if (EVP_DigestUpdate(reinterpret_cast<EVP_MD_CTX*>(context_.get()), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("cannot hash with SHA-256");
  }
}

std::array<std::uint8_t, 32> Sha256Stream::finish() {
  if (!context_) throw std::logic_error("SHA-256 stream was moved from");
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(reinterpret_cast<EVP_MD_CTX*>(context_.get()), out.data(), &length) != 1 ||
      length != out.size()) {
    throw std::runtime_error("cannot finish a SHA-256 digest");
  }
  return out;
}

}  // namespace ovisk
