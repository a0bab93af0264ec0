// SHA-256 through CNG's BCrypt hash objects, which use the processor's SHA extensions where present.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "ovisk/base/text.h"

namespace ovisk {
namespace {

// Opened once and kept for the process: opening a provider is the costly step.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = []() -> BCRYPT_ALG_HANDLE {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return nullptr;
    return handle;
  }();
  if (!provider) throw std::runtime_error("CNG offers no SHA-256");
  return provider;
}

// STATUS_NO_MEMORY.
constexpr NTSTATUS kNoMemory = static_cast<NTSTATUS>(0xC0000017L);

void check(NTSTATUS status, const char* what) {
  if (status == kNoMemory) throw std::bad_alloc();
  if (!BCRYPT_SUCCESS(status)) throw std::runtime_error(what);
}

}  // namespace

// The context is the BCrypt hash handle under our opaque name.
void Sha256Stream::ContextDeleter::operator()(Context* context) const {
  BCryptDestroyHash(reinterpret_cast<BCRYPT_HASH_HANDLE>(context));
}

Sha256Stream::Sha256Stream() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // No object buffer: CNG allocates the hash object itself (Windows 7 and later).
  check(BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0), "cannot start a SHA-256 hash");
  context_.reset(reinterpret_cast<Context*>(hash));
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (!context_) throw std::logic_error("SHA-256 stream was moved from");
  // BCryptHashData takes a 32-bit length.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kMaxPiece);
    check(BCryptHashData(reinterpret_cast<BCRYPT_HASH_HANDLE>(context_.get()), const_cast<PUCHAR>(bytes.data()),
                         static_cast<ULONG>(n), 0),
          "cannot hash with SHA-256");
    bytes = bytes.subspan(n);
  }
}

std::array<std::uint8_t, 32> Sha256Stream::finish() {
  if (!context_) throw std::logic_error("SHA-256 stream was moved from");
  std::array<std::uint8_t, 32> out{};
  check(BCryptFinishHash(reinterpret_cast<BCRYPT_HASH_HANDLE>(context_.get()), out.data(),
                         static_cast<ULONG>(out.size()), 0),
        "cannot finish a SHA-256 hash");
  return out;
}

}  // namespace ovisk
