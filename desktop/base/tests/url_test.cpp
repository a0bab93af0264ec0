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

// libcurl and the URL standard split some addresses differently; every reader refuses those,
// so no check passes an address that a web view or a browser reads as another one.
TEST(Url, RefusesWhereTheStandardReadsAnotherAddress) {
  for (const char* text : {"http://127.0.0.1:8766\\@evil.example/", "http://evil.example\\@127.0.0.1:8766/",
                           "https://a.example\\b", "file://h\\x", "http:\\\\h/", "https:h", "ws:/h",
                           "http://[fe80::1%25eth0]/", "http://a%7Cb/", "http://a|b/", "http://1.2.3.256/",
                           "http://h.0x/", "http://999999999999/"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
    EXPECT_FALSE(Url::parse_input(text)) << text;
  }
  // Not special: neither rule applies, and both read "a\\" as the user name.
  EXPECT_EQ(Url::parse("ovisk://a\\@b/")->host, "b");
  EXPECT_EQ(Url::parse("ovisk:h")->path, "h");
  EXPECT_EQ(Url::parse("http://h/#")->fragment, "");
}

TEST(Url, ReadsWrittenInputAsTheStandardDoes) {
  struct Case {
    std::string text;
    std::string host, path;
    std::optional<std::string> query, fragment;
  };
  const Case cases[] = {
      {"\x1f http://h/a\tb\n ", "h", "/ab", {}, {}},
      {"http://h/a b?c d#e f", "h", "/a b", "c d", "e f"},
      {"http://h/a\\b\\..\\c?x\\y#z\\w", "h", "/a/c", "x\\y", "z\\w"},
      {"http://h/a/.%2E/%2e/b", "h", "/b", {}, {}},
      {"http://h/a/x%2e%2e/b", "h", "/a/x%2e%2e/b", {}, {}},
      {"ovisk://h/a\\..\\b", "h", "/a\\..\\b", {}, {}},
  };
  for (const auto& c : cases) {
    auto url = Url::parse_input(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().message();
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    EXPECT_EQ(url->fragment, c.fragment) << c.text;
  }
  // parse() takes what a web view has already read: raw spaces and tabs are refused there.
  EXPECT_FALSE(Url::parse("http://h/a b"));
  EXPECT_FALSE(Url::parse("http://h/a\tb"));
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
