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

#include "context/application_context.h"
#include "ovisk/base/error.h"
#include "ovisk/base/semver.h"
#include "ovisk/platform/https.h"
#include "state/update_record.h"
#include "updater/minisign.h"
#include "updater/release_feed.h"

namespace ovisk::host {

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
