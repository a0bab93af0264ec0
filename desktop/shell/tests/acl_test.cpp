/*
 * Tests of the command ACL: glob matching of labels, parsing and matching of URL patterns,
 * CommandAcl::resolve turning permissions and capabilities into grants and denials, and admit
 * deciding by command, window and URL. The fixture has three capabilities: a local one for window
 * main that grants a and both, a remote one for loopback on any port that grants b and both, and
 * one for loopback port 9 that applies deny-b.
 */
#include "ovisk/shell/acl.h"

#include <gtest/gtest.h>

namespace ovisk::shell {
namespace {

TEST(Acl, GlobsMatchLabels) {
  // '*' matches the empty string and '?' matches exactly one character. Matching is
  // case-sensitive, and an empty pattern matches only empty text.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "main", true},   {"main", "main2", false}, {"main", "Main", false}, {"*", "", true},
      {"m*", "main", true},     {"m?in", "main", true},   {"*n", "main", true},    {"a*b*c", "axxbyc", true},
      {"a*b*c", "axxbyd", false}, {"", "", true},         {"", "x", false},
  };
  for (const auto& [pattern, text, want] : cases) EXPECT_EQ(glob_match(pattern, text), want) << pattern << " " << text;
}

TEST(Acl, UrlPatternsMatchSchemeHostPortAndGlobs) {
  auto loopback = UrlPattern::parse("http://127.0.0.1:*/*");
  ASSERT_TRUE(loopback);
  // Scheme and host must match exactly. A port of '*' also accepts a URL that has no explicit
  // port, as in the third case.
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8766/", true},
      {"http://127.0.0.1:12000/settings/a?x=1#frag", true},
      {"http://127.0.0.1/", true},
      {"https://127.0.0.1:8766/", false},
      {"http://localhost:8766/", false},
      {"http://127.0.0.2:8766/", false},
      {"ovisk://localhost/index.html", false},
      {"about:blank", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(loopback->matches(*Url::parse(url)), want) << url;

  auto exact = UrlPattern::parse("https://example.test/app/*?v=*");
  ASSERT_TRUE(exact);
  // The default port 443 matches a pattern without a port, while 8443 does not. The '?v=*' part
  // requires a query, so a URL without one fails.
  EXPECT_TRUE(exact->matches(*Url::parse("https://example.test:443/app/x?v=2")));
  EXPECT_FALSE(exact->matches(*Url::parse("https://example.test:8443/app/x?v=2")));
  EXPECT_FALSE(exact->matches(*Url::parse("https://example.test/other?v=2")));
  EXPECT_FALSE(exact->matches(*Url::parse("https://example.test/app/x")));

  // Refused in turn: no scheme, an empty host, a non-numeric port, a port above 65535, and an
  // unsupported scheme.
  for (const char* bad : {"127.0.0.1:*/*", "http://:80/", "http://h:port/", "http://h:70000/", "gopher://h/"}) {
    EXPECT_FALSE(UrlPattern::parse(bad)) << bad;
  }
}

class AclFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<CommandPermission> permissions = {
        {"allow-a", {"a"}, {}}, {"allow-b", {"b"}, {}}, {"deny-b", {}, {"b"}}, {"allow-both", {"both"}, {}}};
    std::vector<Capability> capabilities = {
        {"local", true, {}, {"main"}, {}, {"allow-a", "allow-both"}},
        {"remote", false, {"http://127.0.0.1:*/*"}, {"main"}, {}, {"allow-b", "allow-both"}},
        {"blocked", false, {"http://127.0.0.1:9/*"}, {"main"}, {}, {"deny-b"}},
    };
    auto acl = CommandAcl::resolve(permissions, capabilities);
    ASSERT_TRUE(acl) << acl.error().message();
    acl_ = std::move(*acl);
  }
  std::string admit(std::string_view command, std::string_view window, std::string_view url) const {
    // admit's result is folded into "ok" or the error text, so each table row compares a single
    // string.
    auto r = acl_.admit(command, caller_from_url(std::string(window), std::string(window), url));
    return r ? "ok" : r.error().message();
  }
  CommandAcl acl_;
};

TEST_F(AclFixture, ResolvesEntriesInCapabilityOrder) {
  // Grants are per command in first-seen order: a and both come from the local capability, then b
  // from the remote one, so both sits at index 1.
  ASSERT_EQ(acl_.grants().size(), 3u);
  const auto& both = acl_.grants()[1];
  EXPECT_EQ(both.command, "both");
  ASSERT_EQ(both.entries.size(), 2u);
  EXPECT_EQ(both.entries[0].context, CallContext::kLocal);
  EXPECT_EQ(both.entries[1].context, CallContext::kRemote);
  EXPECT_EQ(both.entries[1].url_pattern->text(), "http://127.0.0.1:*/*");
  ASSERT_EQ(acl_.denied().size(), 1u);
  EXPECT_EQ(acl_.denied()[0].command, "b");
}

TEST_F(AclFixture, AdmitsOnlyMatchingContextWindowAndOrigin) {
  // "b" from port 9 matches the remote capability's any-port grant and the deny-b capability, and
  // the denial wins. "a" is refused from loopback because only the local capability grants it.
  // "other" is refused because it is not in the window list. Unparsable URLs and the unknown
  // command c are refused.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"a", "main", "ovisk://localhost/index.html?mode=recovery", "ok"},
      {"a", "main", "http://127.0.0.1:8766/", "Command a not allowed by ACL"},
      {"a", "other", "ovisk://localhost/index.html", "Command a not allowed by ACL"},
      {"b", "main", "http://127.0.0.1:8766/x", "ok"},
      {"b", "main", "http://127.0.0.1:9/x", "Command b not allowed by ACL"},  // denied wins
      {"b", "main", "ovisk://localhost/index.html", "Command b not allowed by ACL"},
      {"both", "main", "ovisk://localhost/", "ok"},
      {"both", "main", "http://127.0.0.1:1/", "ok"},
      {"both", "main", "http://localhost:1/", "Command both not allowed by ACL"},
      {"both", "main", "not a url", "Command both not allowed by ACL"},
      {"c", "main", "ovisk://localhost/", "Command c not allowed by ACL"},
  };
  for (const auto& [command, window, url, want] : cases) {
    EXPECT_EQ(admit(command, window, url), want) << command << " " << window << " " << url;
  }
}

TEST(Acl, UnknownPermissionOrBadPatternIsAnError) {
  std::vector<CommandPermission> permissions = {{"allow-a", {"a"}, {}}};
  // A permission name that no permission defines makes resolve fail, naming both the capability
  // and the permission.
  std::vector<Capability> unknown = {{"c", true, {}, {"main"}, {}, {"allow-z"}}};
  auto r = CommandAcl::resolve(permissions, unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "capability c names an unknown permission: allow-z");
  // A URL pattern without a scheme makes the whole resolve fail.
  std::vector<Capability> bad = {{"c", false, {"127.0.0.1"}, {"main"}, {}, {"allow-a"}}};
  EXPECT_FALSE(CommandAcl::resolve(permissions, bad));
}

}  // namespace
}  // namespace ovisk::shell
