/*
 * Checks for and fetches updates. One GET of the release feed decides whether an update exists. A
 * second GET streams the archive through a sink that both stores the bytes and feeds a minisign
 * verifier. Settings are checked once in create, and each request carries the transfer limits,
 * timeouts and optional CA bundle.
 */
#include "updater/update_client.h"

#include <algorithm>

#include "ovisk/base/url.h"
#include "ovisk/platform/https.h"

namespace ovisk::host {
namespace {

// Accepts any 2xx status, 204 included, so check tests for 204 before calling this.
bool is_success(long status) { return status >= 200 && status < 300; }

// Collects the archive into memory, sized up front from its announced length up to a bound,
// feeding the signature check as the bytes arrive.
class ArchiveSink final : public platform::HttpsBodySink {
 public:
  ArchiveSink(UpdateArchive& bytes, MinisignVerifier& verifier, std::size_t max_reserve)
      : bytes_(bytes), verifier_(verifier), max_reserve_(max_reserve) {}

  Result<void> begin(long status, std::optional<std::uint64_t> length) override {
    if (!is_success(status)) return fail("update download did not respond with a successful status code");
    // The reservation is capped: an announced length above max_reserve reserves only max_reserve,
    // and the vector still grows past it as data arrives.
    if (length) bytes_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, max_reserve_)));
    return {};
  }
  Result<void> data(std::span<const std::uint8_t> piece) override {
    // Bytes reach the buffer and the verifier in the same order, so the signature covers exactly
    // what is returned.
    bytes_.insert(bytes_.end(), piece.begin(), piece.end());
    verifier_.update(piece);
    return {};
  }

 private:
  UpdateArchive& bytes_;
  MinisignVerifier& verifier_;
  std::size_t max_reserve_;
};

}  // namespace

Result<UpdateClient> UpdateClient::create(const UpdaterSettings& settings, std::string_view current_version) {
  if (settings.endpoints.size() != 1) return fail("the updater needs exactly one endpoint");
  auto url = Url::parse(settings.endpoints.front());
  // The original string is kept as the endpoint; the parsed URL only shows that it is https.
  if (!url || url->scheme != "https") return fail("the updater endpoint is not an https URL");
  UpdateClient client;
  client.endpoint_ = settings.endpoints.front();
  OVISK_TRY_ASSIGN(client.key_, parse_minisign_public_key(settings.pubkey));
  OVISK_TRY_ASSIGN(client.current_, SemVer::parse(current_version));
  client.ca_pem_ = settings.ca_pem;
  return client;
}

Result<std::optional<UpdateRecord>> UpdateClient::check() const {
  platform::HttpsRequest request;
  request.url = endpoint_;
  request.headers = {"Accept: application/json"};
  request.max_body = limits.max_release_document;
  request.ca_pem = ca_pem_;
  request.timeouts = limits.feed;
  auto response = platform::https_get(request);
  if (!response) return fail(std::move(response.error()).context("check for a Desktop update"));
  // 204 is a success code, so it is handled before the parse, which would otherwise get an empty
  // body.
  if (response->status == 204) return std::optional<UpdateRecord>();  // no update
  if (!is_success(response->status)) {
    return fail("update endpoint did not respond with a successful status code");
  }
  return parse_release_feed(response->body, current_, update_platform_name());
}

Result<UpdateArchive> UpdateClient::download(const UpdateRecord& update) const {
  // The signature is parsed and the verifier built before any transfer, so a malformed signature
  // fails without downloading.
  OVISK_TRY_ASSIGN(MinisignSignature signature, parse_minisign_signature(update.signature));
  OVISK_TRY_ASSIGN(MinisignVerifier verifier, MinisignVerifier::create(key_, signature));
  platform::HttpsRequest request;
  request.url = update.url;
  request.headers = {"Accept: application/octet-stream"};
  request.max_body = limits.max_archive;
  request.ca_pem = ca_pem_;
  request.timeouts = limits.archive;
  UpdateArchive bytes;
  ArchiveSink sink(bytes, verifier, limits.max_archive_reserve);
  auto status = platform::https_get(request, sink);
  if (!status) return fail(std::move(status.error()).context("download Desktop update"));
  // Runs only after the whole body has arrived; a failed check returns the error and drops the
  // bytes.
  OVISK_TRY(verifier.finish(bytes));
  return bytes;
}

}  // namespace ovisk::host
