/*
 * Hashes files with SHA-256 in 128 KiB blocks into hex text, and checks the update helper. Its
 * digest is compared with the expected one first; only for release helpers are its embedded
 * Authenticode signature and signer name then checked. It also copies the shipped helper into a
 * new staging file. Each failure carries a text naming the failed step, wrapped around the
 * system's error where there is one.
 */
#include "windows_update/helper_verification.h"

#include <cstdio>
#include <vector>

#include "ovisk/base/text.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/trust.h"

namespace ovisk::windows_update {
namespace {

constexpr std::size_t kBlockSize = 128 * 1024;

std::string hex_status(std::uint32_t status) {
  char buf[16];
  // 255 gives "0xff"; 16 bytes hold "0x", eight hex digits and the terminator.
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(status));
  return buf;
}

std::string signer_failure_text(platform::SignerNameStep step) {
  using enum platform::SignerNameStep;
  switch (step) {
    case kOpenSignature: return "read updater helper Authenticode certificate";
    case kMeasureSignerInfo: return "measure updater helper signer information";
    case kReadSignerInfo: return "read updater helper signer information";
    case kCertificateMissing: return "updater helper signer certificate is missing";
    case kNameMissing: return "updater helper signer publisher is missing";
    case kNameUnreadable: return "updater helper signer publisher could not be read";
    case kNameInvalid: return "decode updater helper signer publisher";
  }
  // Reached only for a value outside the listed steps.
  return "read updater helper signer";
}

Result<void> verify_authenticode(const fs::path& helper, const std::string& expected_publisher) {
  auto status = platform::verify_embedded_signature(helper);
  if (!status) {
    return fail(std::move(status.error()).context("updater helper Authenticode verification failed"));
  }
  // The check ran but did not accept the signature; any nonzero status is a failure, reported in
  // hex.
  if (*status != 0) {
    return fail("updater helper Authenticode verification failed with status " + hex_status(*status));
  }
  auto publisher = platform::embedded_signer_name(helper);
  if (!publisher) {
    std::string text = signer_failure_text(publisher.error().step);
    // The cause, when present, is kept and the step's text wraps it.
    if (publisher.error().cause) return fail(std::move(*publisher.error().cause).context(text));
    return fail(text);
  }
  // Exact, case-sensitive comparison.
  if (*publisher != expected_publisher) {
    return fail("updater helper publisher mismatch: expected " + expected_publisher + ", got " +
                *publisher);
  }
  return {};
}

}  // namespace

Result<std::string> sha256_file_hex(const fs::path& file) {
  OVISK_TRY_ASSIGN(platform::InputFile input, platform::InputFile::open(file));
  return sha256_file_hex(input);
}

Result<std::string> sha256_file_hex(platform::InputFile& file) {
  std::vector<char> block(kBlockSize);
  Sha256Stream hash;
  // Reading starts at offset 0 through read_at, whatever the file's position, and ends at the
  // first empty read: a 300 KiB file is read as 128, 128 and 44 KiB, then 0.
  for (std::uint64_t offset = 0;;) {
    OVISK_TRY_ASSIGN(std::size_t n, file.read_at(offset, block));
    if (n == 0) break;
    hash.update(std::string_view(block.data(), n));
    offset += n;
  }
  return to_hex(hash.finish());
}

Result<void> verify_updater_helper(const fs::path& helper, std::string_view expected_sha256,
                                   bool authenticode_required,
                                   const std::optional<std::string>& expected_publisher) {
  OVISK_TRY_ASSIGN(std::string digest, sha256_file_hex(helper));
  // Exact comparison, so the expected digest must be in the same lower-case hex to match.
  if (digest != expected_sha256) {
    return fail("updater helper does not match the build-time bundle manifest");
  }
  // Development helpers are accepted on the digest alone, but then may not name a publisher.
  if (!authenticode_required) {
    if (expected_publisher) return fail("development updater helper cannot claim a signed publisher");
    return {};
  }
  // Trimmed only to tell whether a publisher is configured; compared as given.
  if (!expected_publisher || trim_white_space(*expected_publisher).empty()) {
    // A missing value, or a blank one such as "  ", ends here.
    return fail("release updater helper publisher is not configured");
  }
  return verify_authenticode(helper, *expected_publisher);
}

Result<fs::path> stage_updater_helper(const fs::path& bundled, const fs::path& staged) {
  auto source = platform::InputFile::open(bundled);
  if (!source) return fail(std::move(source.error()).context("open bundled Windows updater helper"));
  auto target = platform::OutputFile::open(staged, platform::OutputFile::Mode::kNew,
                                           platform::OutputFile::Access::kExecutable);
  if (!target) return fail(std::move(target.error()).context("create staged Windows updater helper"));
  std::vector<char> block(kBlockSize);
  while (true) {
    auto n = source->read(block);
    if (!n) return fail(std::move(n.error()).context("stage Windows updater helper"));
    // A read of zero bytes is the end of the bundled file.
    if (*n == 0) break;
    auto written = target->write(std::string_view(block.data(), *n));
    if (!written) return fail(std::move(written.error()).context("stage Windows updater helper"));
  }
  auto synced = target->sync();
  if (!synced) return fail(std::move(synced.error()).context("sync staged Windows updater helper"));
  auto canonical = platform::canonicalize(staged);
  if (!canonical) {
    return fail(std::move(canonical.error()).context("resolve staged Windows updater helper"));
  }
  return *canonical;
}

}  // namespace ovisk::windows_update
