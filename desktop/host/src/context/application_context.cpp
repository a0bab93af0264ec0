/*
 * Builds the ApplicationContext from compiled-in configuration: config values are copied into
 * owned strings, and the version is parsed as SemVer. Each own command gets an allow- and a deny-
 * permission, and the configured capabilities are resolved against those permissions into the
 * command grants. A version that does not parse, or grants that do not resolve, stop the build
 * with context added to the error.
 */
#include "context/application_context.h"

#include "ovisk/host/app_config.h"

namespace ovisk::host {
namespace detail {
// The window icon's pixels, embedded from desktop/host/icons/32x32.rgba.
std::span<const std::uint8_t> window_icon_rgba();
}  // namespace detail

namespace {

// Each underscore becomes a hyphen: prefix "allow-" and check_update give "allow-check-update".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  for (char c : command) out += c == '_' ? '-' : c;
  return out;
}

// Copies each view into an owned string, keeping the order.
std::vector<std::string> strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

}  // namespace

// Two permissions per command, in allow-then-deny order: allow lists the command in its first set,
// deny in its second.
std::vector<shell::CommandPermission> own_command_permissions() {
  std::vector<shell::CommandPermission> out;
  for (std::string_view command : kOwnCommands) {
    out.push_back({permission_name("allow-", command), {std::string(command)}, {}});
    out.push_back({permission_name("deny-", command), {}, {std::string(command)}});
  }
  return out;
}

std::vector<shell::Capability> configured_capabilities() {
  std::vector<shell::Capability> out;
  // Each capability's fields are copied into owned strings, in configuration order.
  for (const auto& c : config::capabilities()) {
    out.push_back({std::string(c.identifier), c.local, strings(c.remote_urls), strings(c.windows),
                   strings(c.webviews), strings(c.permissions)});
  }
  return out;
}

UpdaterSettings configured_updater_settings() {
  // No extra CA unless the test define is set.
  UpdaterSettings settings{strings(config::kUpdaterEndpoints), std::string(config::kUpdaterPubkey), std::nullopt};
#ifdef OVISK_UPDATER_TEST_CA_PEM
  // Test builds only: their feed's certificate comes from a CA that only they trust.
  settings.ca_pem = std::string(OVISK_UPDATER_TEST_CA_PEM);
#endif
  return settings;
}

bool is_bundled_page_url(const Url& url) { return shell::is_asset_origin(url); }

bool is_bundled_page_url(std::string_view url) {
  // A string that fails to parse counts as not bundled.
  auto parsed = Url::parse(url);
  return parsed && is_bundled_page_url(*parsed);
}

Result<ApplicationContext> build_application_context(shell::AssetTable assets) {
  ApplicationContext ctx;
  ctx.config.product_name = config::kProductName;
  ctx.config.version = config::kVersion;
  ctx.config.identifier = config::kIdentifier;
  ctx.config.capabilities = strings(config::kCapabilityIds);
  ctx.config.start_page_dir = config::kStartPageDir;
  ctx.config.bundle_icons = strings(config::kBundleIcons);
  ctx.config.updater = configured_updater_settings();

  // A version that does not parse ends the build before any permissions are made.
  auto version = SemVer::parse(config::kVersion);
  if (!version) return fail(std::move(version.error()).context("parse the application version"));
  ctx.identity = {std::string(config::kProductName), std::move(*version), "The ovisk contributors",
                  std::string(config::kProductName), "ovisk-desktop"};

  // Stored on the context, and also passed to resolve, so the grants are built from the same
  // permissions.
  ctx.permissions = own_command_permissions();
  auto grants = shell::CommandAcl::resolve(ctx.permissions, configured_capabilities());
  if (!grants) return fail(std::move(grants.error()).context("resolve the command grants"));
  ctx.grants = std::move(*grants);

  // The size is given here, not read from the data; at four RGBA bytes per pixel, the span must
  // hold 32×32×4 = 4096 bytes.
  ctx.window_icon = {detail::window_icon_rgba(), 32, 32};
  ctx.assets = assets;
  return ctx;
}

}  // namespace ovisk::host
