/*
 * Checks a file's embedded signature and reads the display name of its signer.
 * verify_embedded_signature runs the generic verification policy with no UI and no revocation
 * check, and returns the raw status, where 0 means trusted. embedded_signer_name opens the
 * embedded PKCS#7 signature, finds the signer's certificate in the signature's own store and reads
 * its simple display name. On failure it names the step where it stopped in a SignerNameError.
 */
#include "ovisk/platform/trust.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <vector>

#include "ovisk/platform/os_error.h"
#include "ovisk/platform/win32/wide.h"

namespace ovisk::platform {
namespace {

// Windows' WINTRUST_DATA ends with pSignatureSettings; mingw-w64's declaration stops before it
// and is 8 bytes short, so the full structure is declared here.
struct WintrustData {
  DWORD cbStruct;
  void* pPolicyCallbackData;
  void* pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  WINTRUST_FILE_INFO* pFile;
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  WCHAR* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  // Left null by zero initialization; the field is declared so that cbStruct reports the full
  // size.
  void* pSignatureSettings;
};
// Compilation stops if either layout differs from these sizes.
static_assert(sizeof(WintrustData) == 88);
static_assert(sizeof(WINTRUST_FILE_INFO) == 32);

std::unexpected<SignerNameError> signer_failure(SignerNameStep step, std::optional<Error> cause) {
  return std::unexpected(SignerNameError{step, std::move(cause)});
}

// Steps between opening the signature and closing it again.
std::expected<std::string, SignerNameError> read_signer_name(HCERTSTORE store, HCRYPTMSG message) {
  DWORD size = 0;
  // A null buffer only measures the signer information.
  if (!CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) {
    return signer_failure(SignerNameStep::kMeasureSignerInfo, last_os_error());
  }
  // Zeroed, and aligned for the pointers inside CMSG_SIGNER_INFO.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  // The byte count is rounded up to whole words, so 100 bytes take 13.
  if (!CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) {
    return signer_failure(SignerNameStep::kReadSignerInfo, last_os_error());
  }
  const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());

  // An issuer and serial number together pick out one certificate, which is the signer's.
  CERT_INFO wanted{};
  wanted.Issuer = signer->Issuer;
  wanted.SerialNumber = signer->SerialNumber;
  // The search covers only the store that came with the signature.
  PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                   0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  if (!cert) return signer_failure(SignerNameStep::kCertificateMissing, last_os_error());

  // The lengths count the terminating null.
  DWORD length = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  // Because the count includes the null, anything under 2 means an empty name.
  if (length < 2) {
    CertFreeCertificateContext(cert);
    return signer_failure(SignerNameStep::kNameMissing, std::nullopt);
  }
  std::wstring name(length, L'\0');
  DWORD read = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), length);
  CertFreeCertificateContext(cert);
  // A length that differs from the first call means the name could not be read in full.
  if (read != length) return signer_failure(SignerNameStep::kNameUnreadable, std::nullopt);
  name.resize(length - 1);
  std::string utf8;
  // A name that does not convert strictly to UTF-8 is refused rather than altered.
  if (!win32::narrow_strict(name, utf8)) {
    return signer_failure(SignerNameStep::kNameInvalid, std::nullopt);
  }
  return utf8;
}

}  // namespace

Result<std::uint32_t> verify_embedded_signature(const fs::path& file) {
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = file.c_str();

  WintrustData data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  // The verify action keeps state in hWVTStateData, which the close call below releases.
  data.dwStateAction = WTD_STATEACTION_VERIFY;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = WinVerifyTrust(nullptr, &action, &data);
  // Release the verification's state; the result of this second call means nothing.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  (void)WinVerifyTrust(nullptr, &action, &data);
  return static_cast<std::uint32_t>(status);
}

std::expected<std::string, SignerNameError> embedded_signer_name(const fs::path& file) {
  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  // Only a signature embedded in binary form is accepted; the call returns both the signature's
  // certificate store and its message.
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(),
                        CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                        0, nullptr, nullptr, nullptr, &store, &message, nullptr)) {
    return signer_failure(SignerNameStep::kOpenSignature, last_os_error());
  }
  // The store and message are closed after reading, whether or not the name was found.
  auto name = read_signer_name(store, message);
  // Failures to close are of no consequence here.
  (void)CryptMsgClose(message);
  (void)CertCloseStore(store, 0);
  return name;
}

}  // namespace ovisk::platform
