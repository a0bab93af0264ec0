#include "ovisk/base/url.h"

#include <gtest/gtest.h>

namespace ovisk {
namespace {

struct Parts {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::optional<std::uint16_t> effective_port;
};

TEST(Url, SplitsHierarchicalAndOpaqueUrls) {
  const std::pair<std::string, Parts> cases[] = {
      {"http://127.0.0.1:8766/", {"http", "127.0.0.1", 8766, "/", {}, {}, 8766}},
      {"HTTPS://Example.COM/a/b?x=1+2&y=%26#frag", {"https", "Example.COM", {}, "/a/b", "x=1+2&y=%26", "frag", 443}},
      {"http://host", {"http", "host", {}, "/", {}, {}, 80}},
      {"http://host:80/", {"http", "host", 80, "/", {}, {}, 80}},
      {"ws://h/s", {"ws", "h", {}, "/s", {}, {}, 80}},
      {"wss://h/s", {"wss", "h", {}, "/s", {}, {}, 443}},
      {"ftp://h/f", {"ftp", "h", {}, "/f", {}, {}, 21}},
      {"ovisk://localhost/index.html?mode=stopping&theme=ivory",
       {"ovisk", "localhost", {}, "/index.html", "mode=stopping&theme=ivory", {}, {}}},
      {"gopher://h:70/x", {"gopher", "h", 70, "/x", {}, {}, 70}},
      {"about:blank", {"about", {}, {}, "blank", {}, {}, {}}},
      {"about:blank#top", {"about", {}, {}, "blank", {}, "top", {}}},
      {"mailto:a@b.example?subject=hi", {"mailto", {}, {}, "a@b.example", "subject=hi", {}, {}}},
      {"javascript:alert(1)", {"javascript", {}, {}, "alert(1)", {}, {}, {}}},
      {"http://[::1]:9/", {"http", "[::1]", 9, "/", {}, {}, 9}},
  };
  for (const auto& [text, want] : cases) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text << ": " << url.error().message();
    EXPECT_EQ(url->scheme, want.scheme) << text;
    EXPECT_EQ(url->host, want.host) << text;
    EXPECT_EQ(url->port, want.port) << text;
    EXPECT_EQ(url->path, want.path) << text;
    EXPECT_EQ(url->query, want.query) << text;
    EXPECT_EQ(url->fragment, want.fragment) << text;
    EXPECT_EQ(url->effective_port(), want.effective_port) << text;
  }
}

TEST(Url, KeepsTheUserInfo) {
  EXPECT_EQ(Url::parse("http://user:pw@host/")->userinfo, "user:pw");
  EXPECT_EQ(Url::parse("http://user@host/")->userinfo, "user");
  EXPECT_EQ(Url::parse("http://host/")->userinfo, std::nullopt);
  EXPECT_EQ(Url::parse("http://user@host/")->host, "host");
}

TEST(Url, RejectsWhatIsNotAnAbsoluteUrl) {
  for (const char* text : {"", "index.html", "/index.html", "://x", "1http://x/", "http://h:99999/",
                           "http://h:x/", "http://a b/"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

TEST(Url, ComparesOriginsByEffectivePort) {
  auto origin = *Url::parse("http://127.0.0.1:8766/");
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8766/settings?x#y", true},
      {"http://127.0.0.1:8767/", false},
      {"https://127.0.0.1:8766/", false},
      {"http://localhost:8766/", false},
  };
  for (const auto& [text, same] : cases) EXPECT_EQ(origin.same_origin(*Url::parse(text)), same) << text;
  EXPECT_TRUE(Url::parse("http://h/")->same_origin(*Url::parse("http://h:80/x")));
  EXPECT_TRUE(Url::parse("https://h:443/")->same_origin(*Url::parse("https://h/")));
  EXPECT_FALSE(Url::parse("http://H/")->same_origin(*Url::parse("http://h/")));
  // No port and no default on either side: equal.
  EXPECT_TRUE(Url::parse("ovisk://localhost/a")->same_origin(*Url::parse("ovisk://localhost/b")));
}

}  // namespace
}  // namespace ovisk
