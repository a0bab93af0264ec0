#include "ovisk/platform/https.h"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

namespace ovisk::platform {
namespace {

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the transfer callbacks share. libcurl calls the header callback for the headers of every
// response, redirects included; the body belongs to the final one only.
struct Transfer {
  CURL* curl = nullptr;
  HttpsBodySink* sink = nullptr;
  std::size_t max_body = 0;
  std::size_t received = 0;
  bool begun = false;
  std::optional<Error> error;  // the sink's or the limit's error, which ends the transfer
};

Result<void> begin_body(Transfer& t) {
  if (t.begun) return {};
  t.begun = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> announced;
  if (length >= 0) announced = static_cast<std::uint64_t>(length);
  if (announced && *announced > t.max_body) {
    return fail("response body exceeds " + std::to_string(t.max_body) + " bytes");
  }
  return t.sink->begin(status, announced);
}

// Runs a sink call; an exception must not unwind through libcurl, so it becomes the error.
template <class Call>
Result<void> guarded(Call call) {
  return errors_from_exceptions("HTTPS response body not taken", call);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  auto result = guarded([&] { return begin_body(t); });
  if (result && n > t.max_body - t.received) {
    result = fail("response body exceeds " + std::to_string(t.max_body) + " bytes");
  }
  if (result) {
    t.received += n;
    result = guarded([&] { return t.sink->data(std::span(reinterpret_cast<const std::uint8_t*>(data), n)); });
  }
  if (!result) {
    t.error = std::move(result.error());
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

class CollectingSink final : public HttpsBodySink {
 public:
  explicit CollectingSink(HttpsResponse& out) : out_(out) {}
  Result<void> begin(long status, std::optional<std::uint64_t> length) override {
    out_.status = status;
    // The announced length is at most the request's max_body (a longer one was refused).
    if (length) out_.body.reserve(static_cast<std::size_t>(*length));
    return {};
  }
  Result<void> data(std::span<const std::uint8_t> bytes) override {
    out_.body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }

 private:
  HttpsResponse& out_;
};

}  // namespace

Result<long> https_get(const HttpsRequest& request, HttpsBodySink& sink) {
  const HttpsTimeouts& limits = request.timeouts;
  if (limits.connect.count() <= 0 || limits.min_bytes_per_second == 0 || limits.low_speed_window.count() <= 0 ||
      (limits.deadline && limits.deadline->count() <= 0)) {
    return fail("HTTPS request has no time limits");
  }
  ensure_curl();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("HTTPS request failed: cannot create a transfer");
  CURL* h = curl.get();
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& header : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), header.c_str());
    if (!next) return fail("HTTPS request failed: out of memory");
    (void)headers.release();
    headers.reset(next);
  }
  Transfer t;
  t.curl = h;
  t.sink = &sink;
  t.max_body = request.max_body;
  char explanation[CURL_ERROR_SIZE] = {};
  curl_blob ca{};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // HTTPS only, on the first request and on every redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.min_bytes_per_second));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_window.count()));
  // 0 means no overall deadline.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline ? limits.deadline->count() : 0));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, explanation);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (request.ca_pem) {
    ca.data = const_cast<char*>(request.ca_pem->data());
    ca.len = request.ca_pem->size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    // Only the given certificates: no default bundle or folder beside them.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
#ifdef _WIN32
    // Schannel asks for the revocation status of every certificate, which a private CA without
    // distribution points cannot give.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
#endif
  }

  const CURLcode code = curl_easy_perform(h);
  if (t.error) return fail(std::move(*t.error));
  if (code == CURLE_FILESIZE_EXCEEDED) {
    return fail("response body exceeds " + std::to_string(request.max_body) + " bytes");
  }
  if (code != CURLE_OK) {
    std::string why = explanation[0] ? explanation : curl_easy_strerror(code);
    return fail("HTTPS request failed: " + why);
  }
  // An empty body reaches no write callback.
  OVISK_TRY(guarded([&] { return begin_body(t); }));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

Result<HttpsResponse> https_get(const HttpsRequest& request) {
  HttpsResponse response;
  CollectingSink sink(response);
  OVISK_TRY_ASSIGN(response.status, https_get(request, sink));
  return response;
}

}  // namespace ovisk::platform
