/*
 * Signature checks that always fail on this platform with the same message, the signer lookup
 * attributing its failure to the open step.
 */
#include "ovisk/platform/trust.h"

namespace ovisk::platform {

Result<std::uint32_t> verify_embedded_signature(const fs::path&) {
  return fail("Authenticode signatures cannot be checked on this platform");
}

std::expected<std::string, SignerNameError> embedded_signer_name(const fs::path&) {
  return std::unexpected(SignerNameError{
      SignerNameStep::kOpenSignature,
      Error("Authenticode signatures cannot be checked on this platform")});
}

}  // namespace ovisk::platform
