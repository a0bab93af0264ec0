#pragma once

// The release document of the update feed: one JSON object with `version`, `notes`, `pub_date`
// and either `platforms` (a map from a platform name to an object with `url` and `signature`) or
// `url` and `signature` directly.

#include <optional>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"
#include "ovisk/base/semver.h"
#include "state/update_record.h"

namespace ovisk::host {

// The name this build looks for in `platforms`: "windows-x86_64" or "linux-x86_64".
std::string_view update_platform_name();

// Reads a release document. No update (nullopt) when its version is not newer than `current` by
// SemVer precedence. Errors name what is wrong, such as "the platform `{}` was not found in the
// response `platforms` object".
Result<std::optional<UpdateRecord>> parse_release_feed(std::string_view body, const SemVer& current,
                                                       std::string_view platform);

}  // namespace ovisk::host
