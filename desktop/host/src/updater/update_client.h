#pragma once

// The update client: reads the one configured release feed over HTTPS, compares its version with
// the host's, and downloads an update's archive, giving its bytes only once its minisign signature
// has verified against the configured key.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ovisk/base/error.h"
#include "context/application_context.h"
#include "ovisk/base/semver.h"
#include "ovisk/platform/https.h"
#include "updater/minisign.h"
#include "updater/release_feed.h"

namespace ovisk::host {

// How much and how long the update transfers may take, all in one place. Every request ends when
// it moves fewer than 1,024 bytes a second over 30 seconds (the wait for the headers included);
// the feed request also ends after 60 seconds whatever its speed, while the archive has no overall
// deadline, so a large archive on a slow but live link still arrives. The sizes are generous: a
// release document is a few hundred bytes, an installer archive tens of MB.
struct UpdateTransferLimits {
  platform::HttpsTimeouts feed{std::chrono::seconds(30), 1024, std::chrono::seconds(30), std::chrono::seconds(60)};
  platform::HttpsTimeouts archive{std::chrono::seconds(30), 1024, std::chrono::seconds(30), std::nullopt};
  std::size_t max_release_document = 1024 * 1024;
  std::size_t max_archive = 512 * 1024 * 1024;
  // An announced Content-Length reserves at most this much up front; more grows as it arrives.
  std::size_t max_archive_reserve = 64 * 1024 * 1024;
};

using UpdateArchive = std::vector<std::uint8_t>;

class UpdateClient {
 public:
  // Fails only for invalid settings: not exactly one https endpoint, an unreadable key, a host
  // version that is not SemVer.
  static Result<UpdateClient> create(const UpdaterSettings& settings, std::string_view current_version);

  // Reads the feed: an update record when it offers a newer version, nullopt when it does not
  // (also for status 204).
  Result<std::optional<UpdateRecord>> check() const;

  // Downloads the record's archive and verifies its signature; the bytes only after both.
  Result<UpdateArchive> download(const UpdateRecord& update) const;

  // The commands take them from the host.
  UpdateTransferLimits limits;

 private:
  UpdateClient() = default;
  std::string endpoint_;
  MinisignPublicKey key_;
  std::optional<std::string> ca_pem_;
  SemVer current_;
};

}  // namespace ovisk::host
