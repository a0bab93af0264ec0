// minisign keys and signatures as configured or downloaded: every text gets an answer, and a
// signature that reads is still refused over a fixed payload by a key that never signed anything
// (its key id made to match, so the signature checks themselves run).

#include <sodium.h>

#include <array>
#include <cstring>

#include "fuzz_support.h"
#include "updater/minisign.h"

using ovisk::fuzz::require;
using ovisk::host::MinisignPublicKey;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MinisignPublicKey fixed = [] {
    require(sodium_init() >= 0, "libsodium starts");
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(0x5a);
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    MinisignPublicKey key;
    crypto_sign_seed_keypair(key.key.data(), secret.data(), seed.data());
    return key;
  }();
  static constexpr std::string_view kPayload = "ovisk update archive payload";
  const std::string_view text = ovisk::fuzz::as_text(data, size);

  (void)ovisk::host::parse_minisign_public_key(text);

  auto signature = ovisk::host::parse_minisign_signature(text);
  if (!signature) return 0;
  MinisignPublicKey key = fixed;
  key.key_id = signature->key_id;
  const auto payload = std::span(reinterpret_cast<const std::uint8_t*>(kPayload.data()), kPayload.size());
  auto whole = ovisk::host::verify_minisign(key, *signature, payload);
  require(!whole, "a signature the key never made does not verify");

  auto verifier = ovisk::host::MinisignVerifier::create(key, *signature);
  require(verifier.has_value(), "a signature with the key's id is checked");
  verifier->update(payload.first(7));
  verifier->update(payload.subspan(7));
  require(!verifier->finish(payload), "a signature the key never made does not verify in pieces");
  return 0;
}
