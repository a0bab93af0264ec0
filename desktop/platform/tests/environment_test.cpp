/*
 * Checks environment variables, the user's folders and new UUIDs. Each test runs on its own and
 * puts back anything it changes.
 */
#include "ovisk/platform/environment.h"

#include <gtest/gtest.h>

#include "ovisk/base/text.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"

namespace ovisk::platform {
namespace {

TEST(Environment, TellsUnsetFromEmpty) {
  set_env("OVISK_TEST_VAR", std::nullopt);
  EXPECT_FALSE(get_env("OVISK_TEST_VAR").has_value());
  // An empty value must read back as present and empty, so it stays distinct from the unset case
  // just above.
  set_env("OVISK_TEST_VAR", "");
  ASSERT_TRUE(get_env("OVISK_TEST_VAR").has_value());
  EXPECT_EQ(*get_env("OVISK_TEST_VAR"), "");
  set_env("OVISK_TEST_VAR", "caf\u00e9");
  EXPECT_EQ(*get_env("OVISK_TEST_VAR"), "caf\u00e9");
#ifdef _WIN32
  EXPECT_EQ(*get_env("ovisk_test_var"), "caf\u00e9");  // names ignore case on Windows
#endif
  // Unsets the variable again so later tests in the same process start without it.
  set_env("OVISK_TEST_VAR", std::nullopt);
}

TEST(Environment, FindsTheUsersFolders) {
  auto home = home_dir();
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_TRUE(home->is_absolute());
  auto data = local_app_data_dir();
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_TRUE(data->is_absolute());
  auto res = resource_dir();
  // The resource folder is only checked to exist as a folder; unlike the other two, it is not
  // required to be absolute.
  ASSERT_TRUE(res);
  EXPECT_TRUE(std::filesystem::is_directory(*res));
}

TEST(Environment, DrawsDistinctUuids) {
  std::string a = new_uuid_v4(), b = new_uuid_v4();
  EXPECT_TRUE(is_uuid_text(a));
  // Index 14 is the first character of the third group in the 8-4-4-4-12 text form, where a
  // version-4 UUID carries the digit 4.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ovisk::platform
