#pragma once

// Which page may call which command: permissions, capabilities and the grants resolved from them.
// The shell checks every page call against the grants before the application's handler sees it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovisk/base/error.h"
#include "ovisk/base/url.h"

namespace ovisk::shell {

// A glob over labels: '*' matches any run of characters, '?' one character.
bool glob_match(std::string_view pattern, std::string_view text);

// A remote URL pattern such as "http://127.0.0.1:*/*": scheme and host compare exactly, the port
// is a number or '*', path, query and fragment are globs; an empty query or fragment, an empty
// path and the path "/" match anything.
class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view text);
  bool matches(const Url& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;  // nullopt: any port
  std::string path_;
  std::string query_;
  std::string fragment_;
};

enum class CallContext { kLocal, kRemote };

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Capability {
  std::string identifier;
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
};

struct CommandGrantEntry {
  CallContext context = CallContext::kLocal;
  std::optional<UrlPattern> url_pattern;  // remote entries only
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
};

struct CommandGrant {
  std::string command;
  std::vector<CommandGrantEntry> entries;
};

// The page that makes a call: local when it was served from the asset origin.
struct Caller {
  std::string window_label;
  std::string webview_label;
  CallContext context = CallContext::kRemote;
  std::optional<Url> url;  // the page's URL; absent when it does not parse
};

// Local when the URL is on the asset origin, remote otherwise.
Caller caller_from_url(std::string window_label, std::string webview_label, std::string_view page_url);

class CommandAcl {
 public:
  // Resolves grants: for each capability in order, each permission it lists, each command that
  // permission allows (or denies), one entry per context (local first, then each remote URL).
  // A capability naming a permission that does not exist, or a pattern that does not parse, is
  // an error of the build.
  static Result<CommandAcl> resolve(std::span<const CommandPermission> permissions,
                                    std::span<const Capability> capabilities);

  // Admits or refuses a call: "Command {} not allowed by ACL".
  Result<void> admit(std::string_view command, const Caller& caller) const;

  const std::vector<CommandGrant>& grants() const { return grants_; }
  const std::vector<CommandGrant>& denied() const { return denied_; }

 private:
  std::vector<CommandGrant> grants_;
  std::vector<CommandGrant> denied_;
};

}  // namespace ovisk::shell
