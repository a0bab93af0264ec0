/*
 * Tests the update client pieces in the order they are used. First come the parsing of minisign
 * keys and signatures and verification of archive bytes against them. Next comes parsing of the
 * release feed against the running version, then creation of an UpdateClient from settings. Last,
 * check and download run against the local HTTPS feed from update_feed(). The feed cases cover
 * status codes, redirects, certificate errors, size limits, the low-speed rule, deadlines and
 * bounded reservations. Errors are compared by message() when only the top context matters, and by
 * chain() or its prefix when the inner cause matters.
 */
#include "updater/update_client.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>
#include <string>
#include <vector>

#include "update_feed_fixture.h"
#include "updater/minisign.h"
#include "updater/release_feed.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using testing::update_feed;

// sodium_base64_encoded_len counts the terminating NUL. For example, "abc" gives a length of 5,
// and dropping the last char leaves the 4 Base64 characters.
std::string b64(std::string_view text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminator
  return out;
}

// Views the string's bytes without copying, as the span the verifier and the archive comparison
// take.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// True when the downloaded archive holds exactly the bytes of the given fixture file.
bool same_bytes(const UpdateArchive& bytes, const std::string& file) {
  return std::ranges::equal(bytes, bytes_of(file));
}

// The text of an error, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(MinisignText, KeysAndSignaturesAreReadOrRefusedWithAReason) {
  // 42 bytes: "Ed", an 8-byte key id and a 32-byte key.
  const std::string key_line = b64(std::string("Ed") + std::string(40, '\x01'));
  // A signature line is the two algorithm letters plus 72 bytes: an 8-byte key id and a 64-byte
  // signature. "ED" is read as prehashed and "Ed" as legacy, which the check below confirms.
  const std::string sig_line = b64(std::string("ED") + std::string(72, '\x02'));
  const std::string legacy_line = b64(std::string("Ed") + std::string(72, '\x02'));
  // The global signature on the fourth line must decode to exactly 64 bytes, as the "short global
  // signature" case shows.
  const std::string global = b64(std::string(64, '\x03'));
  struct Case {
    const char* name;
    bool is_key;
    std::string text;
    std::string expected;
  };
  // The parsers take the Base64 of the whole key or signature file, so each file text is encoded
  // once more. The "not base64" cases pass raw text that fails that outer decode.
  const std::vector<Case> cases = {
      {"key file", true, b64("untrusted comment: minisign public key 1\n" + key_line + "\n"), "ok"},
      {"key file with CRLF", true, b64("untrusted comment: k\r\n" + key_line + "\r\n"), "ok"},
      {"bare key line", true, b64(key_line), "ok"},
      {"not base64", true, "@@@", "invalid update public key: not Base64"},
      {"comment only", true, b64("untrusted comment: k\n"), "invalid update public key: no key line"},
      {"short key", true, b64("untrusted comment: k\n" + b64("Ed1234") + "\n"),
       "invalid update public key: the key line is not a minisign key"},
      {"other algorithm", true, b64("untrusted comment: k\n" + b64("XY" + std::string(40, 'a')) + "\n"),
       "invalid update public key: unsupported key algorithm"},
      {"text after the key", true, b64("untrusted comment: k\n" + key_line + "\nmore\n"),
       "invalid update public key: unexpected text after the key line"},
      {"prehashed signature", false,
       b64("untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n" + global + "\n"), "ok"},
      {"legacy signature", false,
       b64("untrusted comment: s\n" + legacy_line + "\ntrusted comment: t\n" + global), "ok"},
      {"three lines", false, b64("untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n"),
       "invalid update signature: expected four lines"},
      {"no trusted comment", false, b64("untrusted comment: s\n" + sig_line + "\ncomment: t\n" + global + "\n"),
       "invalid update signature: the third line is not a trusted comment"},
      {"no untrusted comment", false, b64("comment: s\n" + sig_line + "\ntrusted comment: t\n" + global + "\n"),
       "invalid update signature: the first line is not an untrusted comment"},
      {"short signature", false,
       b64("untrusted comment: s\n" + b64("ED12") + "\ntrusted comment: t\n" + global + "\n"),
       "invalid update signature: the signature line is not a minisign signature"},
      {"other algorithm", false,
       b64("untrusted comment: s\n" + b64("Xx" + std::string(72, 'a')) + "\ntrusted comment: t\n" + global + "\n"),
       "invalid update signature: unsupported signature algorithm"},
      {"short global signature", false,
       b64("untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n" + b64("abc") + "\n"),
       "invalid update signature: the global signature is not 64 bytes"},
      {"not base64", false, "!!", "invalid update signature: not Base64"},
  };
  for (const auto& c : cases) {
    const std::string got =
        c.is_key ? outcome(parse_minisign_public_key(c.text)) : outcome(parse_minisign_signature(c.text));
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // The legacy text has no trailing newline, and the parser still accepts it; the trusted comment
  // comes back without its "trusted comment: " prefix.
  auto legacy = parse_minisign_signature(
      b64("untrusted comment: s\n" + legacy_line + "\ntrusted comment: the comment\n" + global));
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_EQ(legacy->trusted_comment, "the comment");
}

TEST(MinisignVerify, OnlyAnUntouchedArchiveSignedByTheConfiguredKeyVerifies) {
  const auto& feed = update_feed();
  const std::string archive = feed.file("files/update.nsis.zip");
  const std::string tampered = feed.file("files/tampered.nsis.zip");
  ASSERT_GT(archive.size(), 64u * 1024);
  auto key = parse_minisign_public_key(feed.pubkey);
  auto other_key = parse_minisign_public_key(feed.other_pubkey);
  ASSERT_TRUE(key && other_key);
  std::string changed = feed.file("keys/prehashed.minisig");
  // The 18 characters of "\ntrusted comment: " are skipped, and the first five characters of the
  // comment are overwritten. The signature bytes stay the same, so only the trusted comment's own
  // check can fail.
  changed.replace(changed.find("\ntrusted comment: ") + 18, 5, "TAMPE");
  struct Case {
    const char* name;
    const MinisignPublicKey& key;
    std::string signature_file;
    const std::string& data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"prehashed", *key, feed.file("keys/prehashed.minisig"), archive, "ok"},
      {"legacy", *key, feed.file("keys/legacy.minisig"), archive, "ok"},
      {"tampered, prehashed", *key, feed.file("keys/prehashed.minisig"), tampered, "update signature does not verify"},
      {"tampered, legacy", *key, feed.file("keys/legacy.minisig"), tampered, "update signature does not verify"},
      {"another key's signature", *key, feed.file("keys/other.minisig"), archive,
       "update signature was made by another key"},
      {"checked with another key", *other_key, feed.file("keys/prehashed.minisig"), archive,
       "update signature was made by another key"},
      {"changed trusted comment", *key, changed, archive, "update signature's trusted comment does not verify"},
  };
  for (const auto& c : cases) {
    auto signature = parse_minisign_signature(b64(c.signature_file));
    ASSERT_TRUE(signature) << c.name << ": " << signature.error().chain();
    EXPECT_EQ(outcome(verify_minisign(c.key, *signature, bytes_of(c.data))), c.expected) << c.name;
  }
  // A key with the right id but other bytes: the signature itself fails.
  MinisignPublicKey forged = *other_key;
  forged.key_id = key->key_id;
  auto signature = parse_minisign_signature(b64(feed.file("keys/prehashed.minisig")));
  EXPECT_EQ(outcome(verify_minisign(forged, *signature, bytes_of(archive))), "update signature does not verify");
}

TEST(ReleaseFeed, DocumentsAreReadAgainstTheCurrentVersion) {
  // With 0.18.0 running, an equal version, an older one, a pre-release of 0.18.0 and a
  // build-metadata-only change all count as no update.
  const SemVer current = *SemVer::parse("0.18.0");
  const std::string entry = R"({"url": "https://example.test/a.zip", "signature": "c2ln"})";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // the offered version, "none", or the error
  };
  // "0.9.99" being older than 0.18.0 shows versions are compared numerically. "not newer, platform
  // missing" returning none shows a version that is not newer ends the parse before the platform
  // is looked up.
  const std::vector<Case> cases = {
      {"platform map", R"({"version": "0.19.0", "notes": "n", "pub_date": "2026-01-01T00:00:00Z",
          "platforms": {"linux-x86_64": )" + entry + R"(, "windows-x86_64": )" + entry + "}}",
       "0.19.0"},
      {"flat", R"({"version": "0.18.1", "url": "https://example.test/a.zip", "signature": "c2ln"})", "0.18.1"},
      {"same version", R"({"version": "0.18.0", "url": "https://x.test/a", "signature": "s"})", "none"},
      {"older", R"({"version": "0.9.99", "url": "https://x.test/a", "signature": "s"})", "none"},
      {"pre-release of the same", R"({"version": "0.18.0-rc.1", "url": "https://x.test/a", "signature": "s"})",
       "none"},
      {"build metadata only", R"({"version": "0.18.0+2", "url": "https://x.test/a", "signature": "s"})", "none"},
      {"not newer, platform missing", R"({"version": "0.18.0", "platforms": {}})", "none"},
      {"platform missing", R"({"version": "1.0.0", "platforms": {"darwin-aarch64": )" + entry + "}}",
       "the platform `" + std::string(update_platform_name()) + "` was not found in the response `platforms` object"},
      {"no version", R"({"url": "https://x.test/a", "signature": "s"})",
       "invalid update release document: missing `version`"},
      {"version not semver", R"({"version": "v1.0", "url": "https://x.test/a", "signature": "s"})",
       "invalid update release document: invalid version \"v1.0\""},
      {"version a number", R"({"version": 2})", "invalid update release document: `version` is not a string"},
      {"notes a number", R"({"version": "1.0.0", "notes": 1, "url": "https://x.test/a", "signature": "s"})",
       "invalid update release document: `notes` is not a string"},
      {"no signature", R"({"version": "1.0.0", "url": "https://x.test/a"})",
       "invalid update release document: missing `signature`"},
      {"plain http download", R"({"version": "1.0.0", "url": "http://x.test/a", "signature": "s"})",
       "invalid update release document: the download URL is not an https URL"},
      {"duplicate key", R"({"version": "1.0.0", "version": "2.0.0", "url": "https://x.test/a", "signature": "s"})",
       "invalid update release document: a key is given twice"},
      {"array", "[]", "invalid update release document: not a JSON object"},
      {"platforms not a map", R"({"version": "1.0.0", "platforms": []})",
       "invalid update release document: `platforms` is not an object"},
  };
  for (const auto& c : cases) {
    auto r = parse_release_feed(c.body, current, update_platform_name());
    // A result is an error, no update ("none"), or the offered version.
    const std::string got = !r ? r.error().message() : (*r ? (*r)->version : "none");
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // A null notes field is accepted and leaves notes empty rather than failing the parse.
  auto r = parse_release_feed(R"({"version": "0.19.0", "notes": null, "url": "https://x.test/a", "signature": "s"})",
                              current, update_platform_name());
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->notes);
  // Invalid JSON fails regardless of the platform name passed.
  EXPECT_FALSE(parse_release_feed("{not json", current, "linux-x86_64"));
}

TEST(UpdateClientSettings, OnlyOneHttpsEndpointAndAReadableKeyMakeAClient) {
  const auto& feed = update_feed();
  struct Case {
    const char* name;
    UpdaterSettings settings;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"configured", {{"https://localhost/latest.json"}, feed.pubkey, {}}, "ok"},
      {"no endpoint", {{}, feed.pubkey, {}}, "the updater needs exactly one endpoint"},
      {"two endpoints", {{"https://a.test/x", "https://b.test/y"}, feed.pubkey, {}},
       "the updater needs exactly one endpoint"},
      {"plain http", {{"http://localhost/latest.json"}, feed.pubkey, {}}, "the updater endpoint is not an https URL"},
      {"bad key", {{"https://localhost/latest.json"}, "nope!", {}}, "invalid update public key: not Base64"},
  };
  // Creation checks the endpoint count and scheme and parses the key; the version's own check is
  // shown just below.
  for (const auto& c : cases) EXPECT_EQ(outcome(UpdateClient::create(c.settings, "0.18.0")), c.expected) << c.name;
  // A running version that is not semver fails creation even with good settings.
  EXPECT_EQ(outcome(UpdateClient::create(cases[0].settings, "zero")), "invalid version \"zero\"");
  // The release configuration itself is valid.
  EXPECT_EQ(outcome(UpdateClient::create(configured_updater_settings(), "0.18.0")), "ok");
}

// --- Against the local feed ----------------------------------------------------------------------

std::string check_outcome(const UpdaterSettings& settings) {
  // Creation errors are prefixed with "create: " so they cannot be mistaken for check errors.
  auto client = UpdateClient::create(settings, "0.18.0");
  if (!client) return "create: " + client.error().chain();
  auto found = client->check();
  if (!found) return found.error().message();
  return *found ? (*found)->version : "none";
}

TEST(UpdateClientFeed, ChecksTheFeed) {
  const auto& feed = update_feed();
  const std::string not_found =
      "the platform `" + std::string(update_platform_name()) + "` was not found in the response `platforms` object";
  struct Case {
    const char* path;
    std::string expected;
  };
  // A 204 reply is read as no update, while 404 and 500 are errors. A redirect to plain http fails
  // with only the top-level context "check for a Desktop update".
  const std::vector<Case> cases = {
      {"/feeds/newer.json", feed.newer_version},
      {"/feeds/legacy.json", feed.newer_version},
      {"/feeds/same.json", "none"},
      {"/feeds/older.json", "none"},
      {"/feeds/prerelease.json", "none"},
      {"/status/204", "none"},
      {"/status/500", "update endpoint did not respond with a successful status code"},
      {"/status/404", "update endpoint did not respond with a successful status code"},
      {"/feeds/missing-platform.json", not_found},
      {"/feeds/not-json.json", "invalid update release document: parse error at line 1, column 4: syntax error while parsing object key - "
                                   "invalid literal; last read: '{ no'; expected string literal"},
      {"/redirect-http/feeds/newer.json", "check for a Desktop update"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_outcome(feed.settings(c.path)), c.expected) << c.path;

  // Notes and the download location come with the version.
  auto client = UpdateClient::create(feed.settings("/feeds/newer.json"), "0.18.0");
  auto found = client->check();
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().chain());
  EXPECT_EQ((*found)->notes, "Test notes");
  EXPECT_EQ((*found)->url, feed.url("/update.nsis.zip"));
}

TEST(UpdateClientFeed, RefusesServersItDoesNotTrustAndOversizedDocuments) {
  const auto& feed = update_feed();
  struct Case {
    const char* name;
    UpdaterSettings settings;
  };
  const std::vector<Case> cases = {
      {"certificate from another CA", {{feed.url("/feeds/newer.json", feed.other_ca_port)}, feed.pubkey, feed.ca_pem}},
      {"certificate for another host", {{feed.url("/feeds/newer.json", feed.other_host_port)}, feed.pubkey, feed.ca_pem}},
  };
  for (const auto& c : cases) {
    auto client = UpdateClient::create(c.settings, "0.18.0");
    ASSERT_TRUE(client);
    auto found = client->check();
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().message(), "check for a Desktop update") << c.name;
    // The top message is the same for both certificate problems; the chain must show that the
    // HTTPS request itself failed.
    EXPECT_NE(found.error().chain().find("HTTPS request failed"), std::string::npos) << found.error().chain();
  }
  auto client = UpdateClient::create(feed.settings("/feeds/newer.json"), "0.18.0");
  // Limits can be changed after creation; at 100 bytes the feed document is refused by size.
  client->limits.max_release_document = 100;
  auto found = client->check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain(), "check for a Desktop update: response body exceeds 100 bytes");
}

TEST(UpdateClientFeed, DownloadsGiveBytesOnlyAfterTheSignatureVerified) {
  const auto& feed = update_feed();
  const std::string archive = feed.file("files/update.nsis.zip");
  struct Case {
    const char* feed_path;
    std::string expected;  // "ok" or the error's chain
  };
  const std::vector<Case> cases = {
      {"/feeds/newer.json", "ok"},
      {"/feeds/legacy.json", "ok"},
      {"/feeds/tampered.json", "update signature does not verify"},
      {"/feeds/other-key.json", "update signature was made by another key"},
      {"/feeds/changed-comment.json", "update signature's trusted comment does not verify"},
      {"/feeds/archive-missing.json",
       "download Desktop update: update download did not respond with a successful status code"},
  };
  for (const auto& c : cases) {
    auto client = UpdateClient::create(feed.settings(c.feed_path), "0.18.0");
    auto found = client->check();
    ASSERT_TRUE(found && *found) << c.feed_path;
    // download returns the archive bytes only after the signature in the release has verified
    // them, which is why each signature failure appears here as the whole chain.
    auto bytes = client->download(**found);
    EXPECT_EQ(bytes ? "ok" : bytes.error().chain(), c.expected) << c.feed_path;
    if (bytes) {
      EXPECT_TRUE(same_bytes(*bytes, archive)) << c.feed_path;
    }
  }
  // A redirect to plain http is not followed; an archive over the limit is refused.
  auto client = UpdateClient::create(feed.settings("/feeds/archive-redirect-http.json"), "0.18.0");
  auto found = client->check();
  ASSERT_TRUE(found && *found);
  auto bytes = client->download(**found);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "download Desktop update");
  client = UpdateClient::create(feed.settings("/feeds/newer.json"), "0.18.0");
  // One byte under the archive size is enough to refuse the download, and the chain names the
  // limit.
  client->limits.max_archive = archive.size() - 1;
  found = client->check();
  bytes = client->download(**found);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().chain(),
            "download Desktop update: response body exceeds " + std::to_string(archive.size() - 1) + " bytes");
}

// The transfer limits, shortened: the low-speed rule over one second, a two-second deadline for
// the feed. The slow paths of the feed serve the same files at a set pace, or never answer.
UpdateTransferLimits short_limits() {
  UpdateTransferLimits limits;
  // The archive has a 3 s window and no overall deadline (nullopt), so a slow but steady download
  // may outlast the feed's two seconds.
  limits.feed = {5s, 1024, 1s, 2s};
  // The paced archive must not look stalled when a loaded machine holds the feed back a second.
  limits.archive = {5s, 1024, 3s, std::nullopt};
  return limits;
}

TEST(UpdateClientFeed, SlowTransfersEndByTheLowSpeedRuleOrTheFeedDeadline) {
  const auto& feed = update_feed();
  const std::string archive = feed.file("files/update.nsis.zip");
  struct Case {
    const char* name;
    const char* feed_path;
    bool download;         // else only the check
    std::string expected;  // "ok", or how the error's chain begins
  };
  const std::vector<Case> cases = {
      {"feed at two bytes a second", "/slow/2/feeds/newer.json", false,
       "check for a Desktop update: HTTPS request failed: Operation too slow"},
      {"feed that never answers", "/stall/feeds/newer.json", false,
       "check for a Desktop update: HTTPS request failed: Operation too slow"},
      // Above the low-speed rule, yet still arriving at the deadline.
      {"feed past its deadline", "/slow/8192/update.nsis.zip", false,
       "check for a Desktop update: HTTPS request failed: Operation timed out"},
      {"archive at two bytes a second", "/feeds/archive-trickle.json", true,
       "download Desktop update: HTTPS request failed: Operation too slow"},
      // Longer than the feed's deadline, but the archive has none.
      {"archive slow but live", "/feeds/archive-paced.json", true, "ok"},
  };
  for (const auto& c : cases) {
    auto client = UpdateClient::create(feed.settings(c.feed_path), "0.18.0");
    ASSERT_TRUE(client) << c.name;
    client->limits = short_limits();
    auto found = client->check();
    std::string got;
    // Only the check runs unless the case asks for a download and the check found a release; a
    // failed check is reported as it is.
    if (!c.download || !found || !*found) {
      got = found ? "ok" : found.error().chain();
    } else {
      auto bytes = client->download(**found);
      got = bytes ? "ok" : bytes.error().chain();
      if (bytes) {
        EXPECT_TRUE(same_bytes(*bytes, archive)) << c.name;
      }
    }
    // Only a prefix is compared, because the transport error text may carry more detail after the
    // expected words.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
}

TEST(UpdateClientFeed, AnAnnouncedLengthReservesOnlyUpToItsBound) {
  // A length far beyond what arrives: within the bound, the short transfer is the error; without
  // the bound the reservation itself fails, and the transfer still ends with an error.
  const auto& feed = update_feed();
  struct Case {
    const char* name;
    std::size_t max_reserve;
    std::string expected;  // how the error's chain begins
  };
  const std::vector<Case> cases = {
      {"bounded", UpdateTransferLimits{}.max_archive_reserve, "download Desktop update: HTTPS request failed: "},
      {"unbounded", std::size_t{1} << 62, "download Desktop update: HTTPS response body not taken: "},
  };
  for (const auto& c : cases) {
    auto client = UpdateClient::create(feed.settings("/feeds/archive-announced-huge.json"), "0.18.0");
    // max_archive is set far beyond the announced length, so only max_archive_reserve decides
    // whether the reservation is attempted.
    client->limits.max_archive = std::size_t{1} << 62;
    client->limits.max_archive_reserve = c.max_reserve;
    auto found = client->check();
    ASSERT_TRUE(found && *found) << c.name;
    auto bytes = client->download(**found);
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_EQ(bytes.error().chain().substr(0, c.expected.size()), c.expected) << c.name << ": " << bytes.error().chain();
  }
  // A request without time limits is refused before it starts.
  auto response = platform::https_get({feed.url("/feeds/newer.json"), {}, 100, feed.ca_pem, platform::HttpsTimeouts{}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "HTTPS request has no time limits");
}

}  // namespace
}  // namespace ovisk::host
