#pragma once

// The fixed description of the host that the window shell starts with. Every value is decided when
// the host is built (from desktop/host/ovisk.conf.json, its capabilities and the start-page
// folder); nothing comes from the environment, files or the command line.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovisk/base/semver.h"
#include "ovisk/base/url.h"
#include "ovisk/platform/https.h"
#include "ovisk/shell/acl.h"
#include "ovisk/shell/assets.h"

namespace ovisk::host {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the release feed, used unchanged
  std::string pubkey;                  // Base64 of the minisign public-key file
  // Certificates the update client trusts instead of the system's: set in test builds only.
  std::optional<std::string> ca_pem;
};

// The updater settings this build was configured with (the context's `updater`).
UpdaterSettings configured_updater_settings();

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

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<std::string> capabilities;
  std::string start_page_dir;
  std::vector<std::string> bundle_icons;
  UpdaterSettings updater;  // the `updater` plug-in's settings
};

struct ApplicationIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string build_name;
};

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // straight RGBA, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ApplicationContext {
  ApplicationConfig config;
  ApplicationIdentity identity;
  shell::AssetTable assets;
  WindowIcon window_icon;
  std::vector<shell::CommandPermission> permissions;  // the application's own manifest
  shell::CommandAcl grants;
};

// The twelve commands that the pages may be granted, in name order.
inline constexpr std::array<std::string_view, 12> kOwnCommands{
    "check_update",        "complete_bootstrap_check",   "confirm_secret_reveal", "dismiss_update",
    "download_update",     "install_update",             "open_diagnostics_directory",
    "open_external_url",   "quit_app",                   "restart_sidecar",
    "retry_start_sidecar", "select_project_directory",
};

// "allow-{command}" and "deny-{command}" for each own command ('_' written as '-').
std::vector<shell::CommandPermission> own_command_permissions();
// The capabilities of the configuration, in its order.
std::vector<shell::Capability> configured_capabilities();

// The built-in assets: every file of the start-page folder, Brotli-compressed.
shell::AssetTable bootstrap_assets();

// The built-in page: exactly the shell's asset origin.
bool is_bundled_page_url(const Url& url);
bool is_bundled_page_url(std::string_view url);

// Assembles the context from fixed values. A fixed value that does not parse is a defect of the
// build: the error says which.
Result<ApplicationContext> build_application_context(shell::AssetTable assets);

}  // namespace ovisk::host
