/*
 * Decides which page may call which command. resolve flattens capabilities and permissions into
 * two tables keyed by command, grants and denials, each row holding the entries of every
 * capability that reaches the command. admit looks the command up in both and tests each entry
 * against a Caller that caller_from_url builds from the page's labels and URL. glob_match serves
 * label patterns and URL path, query and fragment patterns alike.
 */
#include "ovisk/shell/acl.h"

#include <algorithm>
#include <charconv>

#include "ovisk/base/text.h"
#include "ovisk/shell/assets.h"

namespace ovisk::shell {
namespace {

// An entry applies when either label list matches (window or webview, not both needed), the
// context is the same and, for a remote entry, its URL pattern matches the page's URL. Empty
// pattern lists match no label, and a remote caller whose URL did not parse matches no remote
// entry.
bool entry_matches(const CommandGrantEntry& entry, const Caller& caller) {
  bool window = std::ranges::any_of(entry.window_patterns,
                                    [&](const std::string& p) { return glob_match(p, caller.window_label); });
  bool webview = std::ranges::any_of(entry.webview_patterns,
                                     [&](const std::string& p) { return glob_match(p, caller.webview_label); });
  if (!window && !webview) return false;
  if (entry.context != caller.context) return false;
  if (entry.context == CallContext::kLocal) return true;
  return caller.url && entry.url_pattern && entry.url_pattern->matches(*caller.url);
}

// Linear search by command, appending an empty row when absent; the returned reference holds only
// until the table grows again.
CommandGrant& grant_for(std::vector<CommandGrant>& table, const std::string& command) {
  auto it = std::ranges::find(table, command, &CommandGrant::command);
  if (it != table.end()) return *it;
  table.push_back(CommandGrant{command, {}});
  return table.back();
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point for the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match the empty rest, so "abc*" matches "abc"; an empty pattern matches only
  // empty text.
  return p == pattern.size();
}

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  UrlPattern out;
  out.text_ = std::string(text);
  auto bad = [&] { return fail("invalid URL pattern: " + std::string(text)); };
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad();
  out.scheme_ = ascii_lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  // The fragment is cut off first, then the query, so a '?' after '#' stays in the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path_ = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // A bare "/" is dropped so that, like no path at all, it matches every path.
  if (out.path_ == "/") out.path_.clear();
  std::string_view port;
  // The last ':' starts the port only when no ']' follows it, so an IPv6 literal such as "[::1]"
  // keeps its colons in the host.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return bad();
  out.host_ = std::string(authority);
  // Without a port the scheme's default is pinned, and a scheme with none makes the pattern
  // invalid; "*" leaves port_ empty, which matches any port.
  if (port.empty()) {
    out.port_ = default_port(out.scheme_);
    if (!out.port_) return bad();
  } else if (port != "*") {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port text must be a number up to 65535: "80x" and "70000" both fail.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return bad();
    out.port_ = static_cast<std::uint16_t>(value);
  }
  return out;
}

bool UrlPattern::matches(const Url& url) const {
  if (url.scheme != scheme_ || url.host != host_) return false;
  if (port_ && url.effective_port() != port_) return false;
  if (!path_.empty() && !glob_match(path_, url.path)) return false;
  // An absent query or fragment is matched as empty text.
  if (!query_.empty() && !glob_match(query_, url.query.value_or(""))) return false;
  if (!fragment_.empty() && !glob_match(fragment_, url.fragment.value_or(""))) return false;
  return true;
}

Caller caller_from_url(std::string window_label, std::string webview_label, std::string_view page_url) {
  // The caller starts remote with no URL, so an unparsable page URL stays that way.
  Caller caller{std::move(window_label), std::move(webview_label), CallContext::kRemote, std::nullopt};
  if (auto url = Url::parse(page_url)) {
    if (is_asset_origin(*url)) caller.context = CallContext::kLocal;
    caller.url = std::move(*url);
  }
  return caller;
}

Result<CommandAcl> CommandAcl::resolve(std::span<const CommandPermission> permissions,
                                       std::span<const Capability> capabilities) {
  CommandAcl acl;
  for (const Capability& cap : capabilities) {
    std::vector<CommandGrantEntry> entries;
    // One entry list per capability, local first, then one per remote URL, all sharing the
    // capability's window and webview patterns; it is copied into every command the capability
    // reaches.
    if (cap.local) entries.push_back({CallContext::kLocal, std::nullopt, cap.windows, cap.webviews});
    for (const std::string& remote : cap.remote_urls) {
      auto pattern = UrlPattern::parse(remote);
      // The first bad pattern or unknown permission fails the whole resolution; no partial table
      // is returned.
      if (!pattern) return fail(std::move(pattern.error()).context("capability " + cap.identifier));
      entries.push_back({CallContext::kRemote, std::move(*pattern), cap.windows, cap.webviews});
    }
    for (const std::string& id : cap.permissions) {
      auto perm = std::ranges::find(permissions, id, &CommandPermission::identifier);
      if (perm == permissions.end()) {
        return fail("capability " + cap.identifier + " names an unknown permission: " + id);
      }
      // A command reached through several permissions or capabilities keeps one row, its entries
      // appended in capability order.
      for (const std::string& command : perm->allow) {
        auto& grant = grant_for(acl.grants_, command);
        grant.entries.insert(grant.entries.end(), entries.begin(), entries.end());
      }
      for (const std::string& command : perm->deny) {
        auto& grant = grant_for(acl.denied_, command);
        grant.entries.insert(grant.entries.end(), entries.begin(), entries.end());
      }
    }
  }
  return acl;
}

Result<void> CommandAcl::admit(std::string_view command, const Caller& caller) const {
  auto refused = [&] { return fail("Command " + std::string(command) + " not allowed by ACL"); };
  // A matching denial wins over any grant, so denials are checked first.
  if (auto d = std::ranges::find(denied_, command, &CommandGrant::command); d != denied_.end()) {
    if (std::ranges::any_of(d->entries, [&](const auto& e) { return entry_matches(e, caller); })) return refused();
  }
  auto g = std::ranges::find(grants_, command, &CommandGrant::command);
  // An unknown command and an unmatched one get the same refusal as a denied one.
  if (g == grants_.end()) return refused();
  if (!std::ranges::any_of(g->entries, [&](const auto& e) { return entry_matches(e, caller); })) return refused();
  return {};
}

}  // namespace ovisk::shell
