#include "ovisk/shell/assets.h"

#include <gtest/gtest.h>

namespace ovisk::shell {
namespace {

// "hello asset", compressed with quality 11 and a 22-bit window.
constexpr std::uint8_t kHello[] = {0x0b, 0x05, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f,
                                   0x20, 0x61, 0x73, 0x73, 0x65, 0x74, 0x03};
// The first five bytes of kHello with the rest cut off, so decompression cannot finish and serving
// it must fail as corrupt rather than as not found.
constexpr std::uint8_t kTruncated[] = {0x0b, 0x05, 0x80, 0x68, 0x65};
const Asset kAssets[] = {{"/index.html", kHello}, {"/broken.svg", kTruncated}};

TEST(Assets, ServesByExactPathIgnoringTheQuery) {
  AssetTable table(kAssets);
  const std::pair<const char*, const char*> found[] = {
      {"ovisk://localhost/index.html", "text/html"},
      {"ovisk://localhost/index.html?mode=recovery&error=x#f", "text/html"},
  };
  for (const auto& [url, mime] : found) {
    auto served = serve_asset(table, *Url::parse(url));
    ASSERT_TRUE(served) << url << ": " << served.error().message();
    EXPECT_EQ(served->content, "hello asset");
    EXPECT_EQ(served->mime_type, mime);
  }
  // Each of these misses: no path, other letter case, a trailing slash, unresolved dot segments,
  // another host, a port or another scheme; none is normalised into a match.
  for (const char* url : {"ovisk://localhost/", "ovisk://localhost/INDEX.html", "ovisk://localhost/index.html/",
                          "ovisk://localhost/./x/../index.htm", "ovisk://other/index.html",
                          "ovisk://localhost:8080/index.html", "http://localhost/index.html"}) {
    auto served = serve_asset(table, *Url::parse(url));
    ASSERT_FALSE(served) << url;
    EXPECT_TRUE(served.error().message().starts_with("asset not found")) << url;
  }
  auto broken = serve_asset(table, *Url::parse("ovisk://localhost/broken.svg"));
  ASSERT_FALSE(broken);
  // The corrupt message names the table path, not the requested URL.
  EXPECT_EQ(broken.error().message(), "corrupt asset: /broken.svg");
}

TEST(Assets, AssetOriginIsExact) {
  // The scheme compares without regard to case but the host does not, and any port or longer host
  // is refused.
  const std::pair<const char*, bool> cases[] = {
      {"ovisk://localhost/index.html?x=1", true},
      {"OVISK://localhost/", true},
      {"ovisk://LOCALHOST/", false},
      {"ovisk://localhost:1/", false},
      {"http://localhost/index.html", false},
      {"https://localhost/index.html", false},
      {"ovisk://localhost.evil.example/", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(is_asset_origin(*Url::parse(url)), want) << url;
  // asset_url adds the origin whether or not the path already starts with a slash, and keeps the
  // query as given.
  EXPECT_EQ(asset_url("index.html"), "ovisk://localhost/index.html");
  EXPECT_EQ(asset_url("/index.html?mode=stopping"), "ovisk://localhost/index.html?mode=stopping");
}

}  // namespace
}  // namespace ovisk::shell
