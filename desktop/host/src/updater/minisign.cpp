/*
 * Parses minisign public keys and signatures from Base64-wrapped files and verifies data against
 * them with libsodium. Each parser decodes the outer Base64, splits the decoded text into lines,
 * then decodes the payload lines and copies fixed byte ranges into the structs. MinisignVerifier
 * holds copies of the key and the signature plus a BLAKE2b state kept in raw aligned storage.
 * create must run first, then update once for each piece in order, then finish once.
 * verify_minisign runs those three steps over a single buffer.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace ovisk::host {
namespace {

// The header keeps the libsodium state in a 384-byte buffer without naming the libsodium type, so
// this stops the build if the state outgrows that buffer.
static_assert(sizeof(crypto_generichash_blake2b_state) <= 384);

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space is part of the prefix, so substr(kTrusted.size()) later gives the comment
// text without it.
constexpr std::string_view kTrusted = "trusted comment: ";
// A configured key or a signature file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxEncoded = 64 * 1024;

// Sizes the output for the largest decode: every 4 characters give at most 3 bytes, plus 3 spare,
// so 8 characters reserve 9 bytes; resize then cuts it to the real length.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored, so whitespace or a newline makes libsodium fail or stop early. The
  // end-pointer check turns an early stop into a failure instead of a silently shortened result.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Lines split at "\n", a "\r" before it dropped; a last line without "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // With no newline left, the rest is the last line and the loop ends. A trailing "\n" adds no
    // empty line, so "a\nb\n" gives ["a","b"], while "a\n\nb" gives ["a","","b"].
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

// The view borrows the vector's bytes, so the vector must outlive every line split from it; in
// both parsers `file` lives until the function returns.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::unexpected<Error> bad_key(std::string why) { return fail("invalid update public key: " + why); }
std::unexpected<Error> bad_signature(std::string why) { return fail("invalid update signature: " + why); }

}  // namespace

// The decoded key line must be 42 bytes: two algorithm bytes "Ed" at offset 0, an 8-byte key id at
// offset 2 and the 32-byte Ed25519 key at offset 10.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view configured) {
  // libsodium's sodium_init returns 1 when it is already initialized, so only a negative result is
  // a failure, and calling it from every entry point is harmless.
  if (sodium_init() < 0) return fail("libsodium cannot start");
  if (configured.size() > kMaxEncoded) return bad_key("too long");
  auto file = decode_base64(configured);
  if (!file) return bad_key("not Base64");
  auto lines = split_lines(as_text(*file));
  std::size_t index = 0;
  if (!lines.empty() && lines[0].starts_with(kUntrusted)) index = 1;
  if (index >= lines.size()) return bad_key("no key line");
  // Empty lines after the key line are accepted; any other text rejects the file.
  for (std::size_t i = index + 1; i < lines.size(); ++i) {
    if (!lines[i].empty()) return bad_key("unexpected text after the key line");
  }
  auto raw = decode_base64(lines[index]);
  if (!raw || raw->size() != 42) return bad_key("the key line is not a minisign key");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return bad_key("unsupported key algorithm");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view encoded) {
  if (sodium_init() < 0) return fail("libsodium cannot start");
  if (encoded.size() > kMaxEncoded) return bad_signature("too long");
  auto file = decode_base64(encoded);
  if (!file) return bad_signature("not Base64");
  auto lines = split_lines(as_text(*file));
  while (lines.size() > 4 && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4) return bad_signature("expected four lines");
  if (!lines[0].starts_with(kUntrusted)) return bad_signature("the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return bad_signature("the third line is not a trusted comment");
  auto sig = decode_base64(lines[1]);
  // 74 bytes are two algorithm bytes, an 8-byte key id at offset 2 and a 64-byte signature at
  // offset 10.
  if (!sig || sig->size() != 74) return bad_signature("the signature line is not a minisign signature");
  MinisignSignature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else {
    return bad_signature("unsupported signature algorithm");
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return bad_signature("the global signature is not 64 bytes");
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<MinisignVerifier> MinisignVerifier::create(const MinisignPublicKey& key,
                                                  const MinisignSignature& signature) {
  if (sodium_init() < 0) return fail("libsodium cannot start");
  if (key.key_id != signature.key_id) return fail("update signature was made by another key");
  MinisignVerifier v;
  v.key_ = key;
  v.signature_ = signature;
  auto* state = reinterpret_cast<crypto_generichash_blake2b_state*>(v.blake2b_);
  // The state is set up unkeyed with the 64-byte BLAKE2b output even for legacy "Ed" signatures,
  // which never use it.
  crypto_generichash_blake2b_init(state, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
  return v;
}

void MinisignVerifier::update(std::span<const std::uint8_t> piece) {
  // Legacy signatures cover the data itself, so pieces are skipped here and `finish` receives the
  // whole data instead.
  if (!signature_.prehashed) return;
  auto* state = reinterpret_cast<crypto_generichash_blake2b_state*>(blake2b_);
  crypto_generichash_blake2b_update(state, piece.data(), piece.size());
}

Result<void> MinisignVerifier::finish(std::span<const std::uint8_t> whole) {
  int verified = -1;
  // For "ED", the Ed25519 check runs over the 64-byte digest of all pieces and `whole` is ignored.
  // For "Ed", it runs over `whole`.
  if (signature_.prehashed) {
    std::array<std::uint8_t, crypto_generichash_blake2b_BYTES_MAX> digest{};
    auto* state = reinterpret_cast<crypto_generichash_blake2b_state*>(blake2b_);
    crypto_generichash_blake2b_final(state, digest.data(), digest.size());
    verified = crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(),
                                           key_.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature_.signature.data(), whole.data(), whole.size(),
                                           key_.key.data());
  }
  if (verified != 0) return fail("update signature does not verify");
  // The global message is the 64 signature bytes followed by the trusted comment without its
  // prefix. A 10-byte comment gives a 74-byte message.
  std::vector<std::uint8_t> global(signature_.signature.begin(), signature_.signature.end());
  global.insert(global.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
  if (crypto_sign_verify_detached(signature_.global_signature.data(), global.data(), global.size(),
                                  key_.key.data()) != 0) {
    return fail("update signature's trusted comment does not verify");
  }
  return {};
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data) {
  OVISK_TRY_ASSIGN(MinisignVerifier verifier, MinisignVerifier::create(key, signature));
  verifier.update(data);
  // The same buffer goes to `update` and `finish`, so either algorithm gets the data it needs.
  return verifier.finish(data);
}

}  // namespace ovisk::host
