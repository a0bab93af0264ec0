#include "ovisk/base/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

#include "ovisk/base/text.h"

namespace ovisk {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Reads one part; nullopt when the URL has none.
std::optional<std::string> get_part(CURLU* h, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(h, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

// Schemes whose authority, path and host the URL standard reads in its own way.
bool is_special_scheme(std::string_view scheme) {
  for (std::string_view s : {"ftp", "file", "http", "https", "ws", "wss"}) {
    if (s == scheme) return true;
  }
  return false;
}

// Where the authority that follows "//" ends in a special URL: the standard ends it at '\' as well
// as at '/', '?' and '#'. The text's length when nothing ends it.
std::size_t special_authority_end(std::string_view text, std::size_t start) {
  return std::min(text.size(), text.find_first_of("/\\?#", start));
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The standard's test for a host that it must read as an IPv4 address: its last label (after one
// trailing dot) is decimal digits, or "0x" and hexadecimal digits.
bool ends_in_a_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string_view last = host.substr(host.find_last_of('.') + 1);  // npos + 1 is 0
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), is_dec)) return true;
  return (last.starts_with("0x") || last.starts_with("0X")) && std::all_of(last.begin() + 2, last.end(), is_hex);
}

// Four decimal parts of 0 to 255 without leading zeros: the form libcurl writes an IPv4 host in.
bool is_dotted_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    std::size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_dec)) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// A special scheme's host as the standard takes it, or nullopt where it refuses one that libcurl
// accepts: a code point that no domain may hold, or a number that is no IPv4 address ("1.2.3.256",
// "foo.1"). libcurl has already percent-decoded the host and written IPv4 numbers in dotted form.
std::optional<std::string> standard_host(std::string host) {
  if (host.starts_with('[')) return host;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (!ends_in_a_number(host)) return host;
  if (host.ends_with('.')) host.pop_back();
  if (!is_dotted_ipv4(host)) return std::nullopt;
  return host;
}

// "%2e" is a dot wherever the standard looks for the segments "." and "..".
std::string with_plain_dot_segments(std::string_view path) {
  std::string out;
  while (true) {
    std::size_t slash = path.find('/');
    std::string segment = ascii_lower(path.substr(0, slash));
    if (segment == "%2e") {
      out += '.';
    } else if (segment == ".%2e" || segment == "%2e." || segment == "%2e%2e") {
      out += "..";
    } else {
      out += path.substr(0, slash);
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "path?query#fragment" of a URL without an authority.
void split_opaque(std::string_view rest, Url& url) {
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path = std::string(rest);
}

Result<Url> parse_url(std::string_view text, bool allow_space) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("relative URL without a base");
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i], i == 0)) return fail("relative URL without a base");
  }
  Url url;
  url.scheme = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  const bool special = is_special_scheme(url.scheme) && url.scheme != "file";

  // libcurl parses only URLs with an authority. After a special scheme the standard reads one
  // however many '/' or '\' follow ("http:example.com"), so such a URL is refused.
  if (!rest.starts_with("//")) {
    if (special) return fail("a special URL without \"//\"");
    split_opaque(rest, url);
    return url;
  }
  // libcurl ends the authority only at '/', '?' and '#': it reads "http://a.example\@b.example/"
  // as the host b.example where the standard reads a.example.
  if (is_special_scheme(url.scheme)) {
    const std::size_t start = colon + 3;
    const std::size_t end = special_authority_end(text, start);
    if (end < text.size() && text[end] == '\\') return fail("a backslash in the URL's authority");
  }

  std::unique_ptr<CURLU, CurlUrlDeleter> h(curl_url());
  if (!h) return fail("out of memory");
  std::string owned(text);
  const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | (allow_space ? CURLU_ALLOW_SPACE : 0u);
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), flags);
  if (rc != CURLUE_OK) return fail(std::string("invalid URL: ") + curl_url_strerror(rc));

  if (auto user = get_part(h.get(), CURLUPART_USER)) {
    url.userinfo = *user;
    if (auto password = get_part(h.get(), CURLUPART_PASSWORD)) *url.userinfo += ":" + *password;
  }
  url.host = get_part(h.get(), CURLUPART_HOST);
  // libcurl drops an IPv6 zone ("[fe80::1%25eth0]"), which the standard refuses.
  if (get_part(h.get(), CURLUPART_ZONEID)) return fail("invalid URL: an IPv6 zone");
  if (special && url.host) {
    url.host = standard_host(std::move(*url.host));
    if (!url.host) return fail("invalid URL: the host is no domain or IPv4 address");
  }
  if (auto port = get_part(h.get(), CURLUPART_PORT)) {
    unsigned long value = std::stoul(*port);
    if (value > 65535) return fail("invalid port number");
    url.port = static_cast<std::uint16_t>(value);
  }
  url.path = get_part(h.get(), CURLUPART_PATH).value_or("/");
  url.query = get_part(h.get(), CURLUPART_QUERY);
  url.fragment = get_part(h.get(), CURLUPART_FRAGMENT);
  // libcurl drops an empty fragment; the standard keeps it.
  if (!url.fragment && text.find('#') != std::string_view::npos) url.fragment = "";
  return url;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  struct Entry {
    std::string_view scheme;
    std::uint16_t port;
  };
  static constexpr std::array<Entry, 5> kPorts{{
      {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};
  for (const auto& e : kPorts) {
    if (e.scheme == scheme) return e.port;
  }
  return std::nullopt;
}

Result<Url> Url::parse(std::string_view text) { return parse_url(text, false); }

Result<Url> Url::parse_input(std::string_view text) {
  // The standard's first steps: C0 controls and spaces go from both ends, tabs and newlines from
  // anywhere.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  // A special scheme's path takes '\' as '/', and "%2e" as a dot in a dot segment.
  const std::size_t colon = input.find(':');
  if (colon != std::string::npos && is_special_scheme(ascii_lower(std::string_view(input).substr(0, colon))) &&
      std::string_view(input).substr(colon + 1).starts_with("//")) {
    const std::size_t path = special_authority_end(input, colon + 3);
    if (path < input.size() && input[path] != '\\') {  // a backslash there is refused below
      const std::size_t end = std::min(input.size(), input.find_first_of("?#", path));
      std::string rewritten = input.substr(path, end - path);
      std::replace(rewritten.begin(), rewritten.end(), '\\', '/');
      input = input.substr(0, path) + with_plain_dot_segments(rewritten) + input.substr(end);
    }
  }
  return parse_url(input, true);
}

std::optional<std::uint16_t> Url::effective_port() const {
  if (port) return port;
  return default_port(scheme);
}

bool Url::same_origin(const Url& other) const {
  return scheme == other.scheme && host == other.host && effective_port() == other.effective_port();
}

}  // namespace ovisk
