#include "ovisk/base/url.h"

#include <curl/curl.h>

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

Result<Url> Url::parse(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("relative URL without a base");
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i], i == 0)) return fail("relative URL without a base");
  }
  Url url;
  url.scheme = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // libcurl parses only URLs with an authority.
  if (!rest.starts_with("//")) {
    split_opaque(rest, url);
    return url;
  }

  std::unique_ptr<CURLU, CurlUrlDeleter> h(curl_url());
  if (!h) return fail("out of memory");
  std::string owned(text);
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(std::string("invalid URL: ") + curl_url_strerror(rc));

  if (auto user = get_part(h.get(), CURLUPART_USER)) {
    url.userinfo = *user;
    if (auto password = get_part(h.get(), CURLUPART_PASSWORD)) *url.userinfo += ":" + *password;
  }
  url.host = get_part(h.get(), CURLUPART_HOST);
  if (auto port = get_part(h.get(), CURLUPART_PORT)) {
    unsigned long value = std::stoul(*port);
    if (value > 65535) return fail("invalid port number");
    url.port = static_cast<std::uint16_t>(value);
  }
  url.path = get_part(h.get(), CURLUPART_PATH).value_or("/");
  url.query = get_part(h.get(), CURLUPART_QUERY);
  url.fragment = get_part(h.get(), CURLUPART_FRAGMENT);
  return url;
}

std::optional<std::uint16_t> Url::effective_port() const {
  if (port) return port;
  return default_port(scheme);
}

bool Url::same_origin(const Url& other) const {
  return scheme == other.scheme && host == other.host && effective_port() == other.effective_port();
}

}  // namespace ovisk
