#include <gtest/gtest.h>

#include "ovisk/platform/paths.h"
#include "windows_update/helper_verification.h"

namespace ovisk::windows_update {
namespace {

// This test program carries no signature.
TEST(Authenticode, UnsignedHelperFailsWithTheTrustStatus) {
#ifndef _WIN32
  GTEST_SKIP() << "Authenticode exists only on Windows";
#else
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe);
  auto digest = sha256_file_hex(*exe);
  ASSERT_TRUE(digest);
  auto verified = verify_updater_helper(*exe, *digest, true, "Ovisk");
  ASSERT_FALSE(verified);
  // TRUST_E_NOSIGNATURE
  EXPECT_EQ(verified.error().chain(),
            "updater helper Authenticode verification failed with status 0x800b0100");
#endif
}

}  // namespace
}  // namespace ovisk::windows_update
