/*
 * Implements the small host commands and the URL normaliser that open_external_url depends on. A
 * parsed URL is rebuilt part by part: the host is lower-cased, a port equal to the scheme's
 * default is dropped, and each part's bytes are percent-encoded by the part-specific rules in
 * needs_escape. dismiss_update saves the trimmed version before it clears the pending update.
 */
#include "commands/utility_commands.h"

#include <algorithm>
#include <string_view>

#include "ovisk/base/text.h"
#include "ovisk/platform/paths.h"
#include "state/app_state.h"
#include "state/pending_update.h"

namespace ovisk::host {

namespace {

// Which bytes a URL part carries as they are; the others are percent-encoded, as the URL standard
// encodes them. '%' always stays, so an address already encoded is not encoded twice.
enum class Part { kUserinfo, kPath, kQuery, kFragment };

bool needs_escape(Part part, unsigned char c) {
  // Controls, space and every byte of 0x7F or above are encoded, each byte of a multi-byte UTF-8
  // character on its own: é (C3 A9) becomes %C3%A9.
  if (c <= 0x20 || c >= 0x7f) return true;
  const std::string_view always = "\"<>";
  if (always.find(static_cast<char>(c)) != std::string_view::npos) return true;
  switch (part) {
    case Part::kFragment:
      return c == '`';
    case Part::kQuery:
      return c == '#' || c == '\'';
    case Part::kPath:
      return c == '#' || c == '?' || c == '`' || c == '{' || c == '}';
    case Part::kUserinfo:
      // The user name and password encode the most characters, including the separators ':', '@'
      // and '/'.
      return std::string_view("#?`{}/:;=@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
  }
  // Reached only with a value outside the four enumerators; encoding is then the fallback.
  return true;
}

void append_escaped(std::string& out, std::string_view text, Part part) {
  // Upper-case hex digits; for '<' (0x3C), c >> 4 gives 3 and c & 15 gives 12, so the output is
  // %3C.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_escape(part, c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

}  // namespace

std::string serialize_web_url(const Url& url) {
  std::string out = url.scheme + "://";
  if (url.userinfo) {
    // The user name ends at the first ':'; an empty password and empty credentials are left out.
    const std::string_view info = *url.userinfo;
    // Without a colon, find returns npos, and min clamps it to the size: "u" gives user "u" and an
    // empty password.
    const std::size_t colon = std::min(info.size(), info.find(':'));
    const std::string_view user = info.substr(0, colon);
    // With no colon, colon + 1 would pass the end, so it is clamped too; "u:" gives "u@", "u:p"
    // gives "u:p@", and ":" writes nothing.
    const std::string_view password = info.substr(std::min(info.size(), colon + 1));
    append_escaped(out, user, Part::kUserinfo);
    if (!password.empty()) {
      out += ':';
      append_escaped(out, password, Part::kUserinfo);
    }
    if (!user.empty() || !password.empty()) out += '@';
  }
  // A URL without a host writes an empty host.
  out += ascii_lower(url.host.value_or(""));
  // A port equal to default_port for the scheme is left out, so only non-default ports appear.
  if (url.port && url.port != default_port(url.scheme)) out += ":" + std::to_string(*url.port);
  // An empty path is written as "/".
  append_escaped(out, url.path.empty() ? std::string_view("/") : std::string_view(url.path), Part::kPath);
  if (url.query) {
    out += '?';
    append_escaped(out, *url.query, Part::kQuery);
  }
  if (url.fragment) {
    out += '#';
    append_escaped(out, *url.fragment, Part::kFragment);
  }
  return out;
}

Result<void> quit_app(const HostAppRef& app) {
  // Answers success right away; the shutdown itself proceeds after this call returns.
  app->begin_shutdown();
  return {};
}

Result<void> dismiss_update(const HostAppRef& app, const std::string& version) {
  auto state = app->state();
  const std::string_view trimmed = trim_white_space(version);
  // The limit counts bytes of the trimmed text, so surrounding white space neither counts nor is
  // saved.
  if (trimmed.empty() || trimmed.size() > kMaxDismissedVersionBytes) return fail("Desktop update version is invalid");
  {
    std::lock_guard lock(state->host_state_lock);
    auto saved = set_dismissed_update_version(state->host_state, std::string(trimmed));
    if (!saved) return fail(saved.error().message());
  }
  // Only once the version is on disk; the two locks are never held together.
  clear_pending_update(*state);
  return {};
}

Result<void> open_external_url(const HostAppRef& app, const std::string& url) {
  auto parsed = Url::parse_input(url);
  if (!parsed) return fail("external URL is invalid");
  // The scheme is compared exactly as parsed, and a missing or empty host is refused.
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty()) {
    return fail("external URL must use HTTP or HTTPS");
  }
  // The handler receives the normalised text, not the caller's original string.
  return app->open_url(serialize_web_url(*parsed));
}

Result<void> open_diagnostics_directory(const HostAppRef& app) {
  auto state = app->state();
  // The logs path becomes valid UTF-8 text and is rebuilt from it, so what is opened is the path
  // as that text gives it.
  const std::string text = to_valid_utf8(platform::path_text(state->dirs.logs));
  return app->open_path(platform::path_from_utf8(text));
}

}  // namespace ovisk::host
