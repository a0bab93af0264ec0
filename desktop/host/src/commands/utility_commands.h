#pragma once

// The small commands that pages call for host services: quitting, dismissing an update version,
// opening an external link and opening the diagnostics folder. Each runs on the thread that
// delivers the call and answers null on success.

#include <string>

#include "commands/dispatch.h"
#include "ovisk/base/error.h"
#include "ovisk/base/url.h"
#include "state/host_app.h"

namespace ovisk::host {

inline constexpr std::size_t kMaxDismissedVersionBytes = 128;

Result<void> quit_app(const HostAppRef& app);
Result<void> dismiss_update(const HostAppRef& app, const std::string& version);
Result<void> open_external_url(const HostAppRef& app, const std::string& url);
Result<void> open_diagnostics_directory(const HostAppRef& app);

// The normalised text of a parsed http or https URL: lower-case host, no default port, and every
// character that a URL does not carry as it is percent-encoded, so that the handler it goes to
// reads the same address.
std::string serialize_web_url(const Url& url);

}  // namespace ovisk::host
