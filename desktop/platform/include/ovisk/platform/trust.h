#pragma once

// Authenticode checks of a program's embedded signature. Only Windows has them; elsewhere every
// check fails with an error that says so, so that callers that require a signature fail closed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ovisk/base/error.h"

namespace ovisk::platform {

namespace fs = std::filesystem;

// WinVerifyTrust's generic verification (no UI, no revocation checks) of the file's embedded
// signature, its state released again afterwards. Gives the trust status: 0 when the signature
// and its chain are valid. The error is only for a platform without Authenticode.
Result<std::uint32_t> verify_embedded_signature(const fs::path& file);

// Where reading the signer's name failed.
enum class SignerNameStep {
  kOpenSignature,       // the file's PKCS #7 signature could not be opened
  kMeasureSignerInfo,   // the size of the first signer's information could not be read
  kReadSignerInfo,      // the first signer's information could not be read
  kCertificateMissing,  // the signature holds no certificate of that signer
  kNameMissing,         // the certificate's simple display name is empty
  kNameUnreadable,      // the name's length changed between two reads
  kNameInvalid,         // the name is not valid UTF-16
};
struct SignerNameError {
  SignerNameStep step;
  std::optional<Error> cause;  // the system's error, where the step has one
};

// The simple display name of the certificate of the embedded signature's first signer.
std::expected<std::string, SignerNameError> embedded_signer_name(const fs::path& file);

}  // namespace ovisk::platform
