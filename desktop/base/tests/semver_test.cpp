#include "ovisk/base/semver.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovisk {
namespace {

TEST(SemVer, OrdersByPrecedence) {
  // Ascending, from the SemVer precedence rules.
  const std::vector<std::string> ordered = {
      "0.9.9",           "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",      "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",           "1.0.1",            "1.10.0",        "2.0.0"};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto a = SemVer::parse(ordered[i]);
    auto b = SemVer::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
  }
  EXPECT_EQ(*SemVer::parse("1.0.0+build.5"), *SemVer::parse("1.0.0"));
  EXPECT_EQ(SemVer::parse("0.18.0-rc.1+b2")->to_string(), "0.18.0-rc.1+b2");
}

TEST(SemVer, RejectsMalformedVersions) {
  for (const char* bad : {"", "1", "1.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1..0",
                          "1.0.0-a..b", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace ovisk
