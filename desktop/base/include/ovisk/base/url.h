#pragma once

// An absolute URL split into its parts. Hierarchical URLs ("scheme://...") are parsed by libcurl's
// URL API; others ("about:blank", "mailto:x@y", "javascript:...") by our own scheme split.
// Parts are kept as written (percent-encoding included); the scheme is lower-cased and the
// host's case is kept. Where libcurl would read another address than the URL standard reads, or
// one the standard refuses, the URL is refused: a special scheme ("http", "https", "ws", "wss",
// "ftp") without "//", a backslash in a special URL's authority, an IPv6 zone, a special URL's
// host that is no domain or IPv4 address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"

namespace ovisk {

struct Url {
  std::string scheme;                   // lower case, without ':'
  std::optional<std::string> userinfo;  // "user" or "user:password", without '@'
  std::optional<std::string> host;      // absent without an authority; IPv6 in brackets
  std::optional<std::uint16_t> port;    // only when written
  std::string path;                     // "/" for an authority URL without a path
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  static Result<Url> parse(std::string_view text);
  // An address as a page or a person wrote it, read as the URL standard reads it before parse():
  // C0 controls and spaces go from both ends, tabs and newlines from anywhere; in a special
  // URL's path '\' is '/' and "%2e" a dot in a dot segment; raw spaces are allowed in the
  // userinfo, path, query and fragment (kept raw: a serialiser encodes them).
  static Result<Url> parse_input(std::string_view text);

  // The written port, else the scheme's default port.
  std::optional<std::uint16_t> effective_port() const;
  // Same scheme, same host (both absent, or equal byte for byte) and same effective port.
  bool same_origin(const Url& other) const;
};

// Our own table, independent of the protocols libcurl was built with: http 80, https 443,
// ws 80, wss 443, ftp 21.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace ovisk
