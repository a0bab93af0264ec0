/*
 * Checks the Authenticode outcome of verify_updater_helper. An unsigned executable fails with the
 * system's trust status. A signed test program passes only when the expected publisher matches its
 * signer exactly, and fails once one byte of its image changes. Each case first hashes the file
 * with sha256_file_hex, so the expected digest matches the bytes and the failures expected come
 * from the signature or the publisher. Both tests skip where signatures cannot be checked or the
 * signed program was not built.
 */
#include <gtest/gtest.h>

#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"
#include "windows_update/helper_verification.h"

namespace ovisk::windows_update {
namespace {

#ifndef _WIN32
// Because this is a constant, the test body still compiles on every system, and the test is
// reported as skipped outside Windows.
constexpr bool kHasAuthenticode = false;
#else
constexpr bool kHasAuthenticode = true;
#endif

// This test program carries no signature.
TEST(Authenticode, UnsignedHelperFailsWithTheTrustStatus) {
  if (!kHasAuthenticode) GTEST_SKIP() << "Authenticode exists only on Windows";
  // The running test program is the unsigned executable under test.
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe);
  auto digest = sha256_file_hex(*exe);
  ASSERT_TRUE(digest);
  auto verified = verify_updater_helper(*exe, *digest, true, "Ovisk");
  ASSERT_FALSE(verified);
  // TRUST_E_NOSIGNATURE
  EXPECT_EQ(verified.error().chain(),
            "updater helper Authenticode verification failed with status 0x800b0100");
}

// The signed sleeper: its signer is "Ovisk Test Signer".
TEST(Authenticode, SignedHelperPassesOnlyWithItsExactPublisher) {
#ifndef OVISK_SIGNED_FIXTURE
  GTEST_SKIP() << "no signed test program was built (Windows, openssl and osslsigncode needed)";
#else
  const fs::path signed_exe = platform::current_exe()->parent_path() / "ovisk_test_signed.exe";
  auto digest = sha256_file_hex(signed_exe);
  ASSERT_TRUE(digest) << digest.error().chain();

  auto verified = verify_updater_helper(signed_exe, *digest, true, "Ovisk Test Signer");
  // This status at the end of the top message means the system does not trust the test
  // certificate, so a result about the signer cannot be judged here.
  if (!verified && verified.error().message().ends_with("0x800b0109")) {
    GTEST_SKIP() << "this system does not trust the self-signed test certificate";
  }
  ASSERT_TRUE(verified) << verified.error().chain();

  // The publisher is compared as given, with no trimming, so one trailing space is a mismatch; the
  // message shows the expected name first, then the signer's.
  auto trailing_space = verify_updater_helper(signed_exe, *digest, true, "Ovisk Test Signer ");
  ASSERT_FALSE(trailing_space);
  EXPECT_EQ(trailing_space.error().chain(),
            "updater helper publisher mismatch: expected Ovisk Test Signer , got Ovisk Test Signer");

  // One changed byte in the signed image breaks the signature, whatever digest is expected.
  auto bytes = platform::read_file(signed_exe);
  ASSERT_TRUE(bytes);
  (*bytes)[0x400] ^= 0x55;
  // A fresh UUID in the name keeps concurrent runs apart, and kNew does not overwrite an existing
  // file.
  const fs::path tampered = fs::temp_directory_path() / ("ovisk-tampered-" + platform::new_uuid_v4() + ".exe");
  {
    auto out = platform::OutputFile::open(tampered, platform::OutputFile::Mode::kNew);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write(*bytes));
  }
  auto tampered_digest = sha256_file_hex(tampered);
  auto broken = verify_updater_helper(tampered, *tampered_digest, true, "Ovisk Test Signer");
  // The file is removed before the assertions, because a failing ASSERT returns from the test and
  // would leave it behind.
  fs::remove(tampered);
  ASSERT_FALSE(broken);
  // TRUST_E_BAD_DIGEST
  EXPECT_EQ(broken.error().chain(),
            "updater helper Authenticode verification failed with status 0x80096010");
#endif
}

}  // namespace
}  // namespace ovisk::windows_update
