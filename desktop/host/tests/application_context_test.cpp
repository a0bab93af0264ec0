#include "context/application_context.h"

#include <gtest/gtest.h>

#include <set>

#include "ovisk/host/app_config.h"

namespace ovisk::host {
namespace {

// Built once from the bootstrap assets, on first use, and shared by every test.
const ApplicationContext& context() {
  static const ApplicationContext ctx = *build_application_context(bootstrap_assets());
  return ctx;
}

TEST(ApplicationContext, HoldsTheFixedIdentityAndUpdaterSettings) {
  const auto& ctx = context();
  EXPECT_EQ(ctx.identity.name, "ovisk");
  EXPECT_EQ(ctx.identity.version.to_string(), "0.18.0");
  // The version must be a plain release, with no pre-release or build part.
  EXPECT_TRUE(ctx.identity.version.pre.empty() && ctx.identity.version.build.empty());
  EXPECT_EQ(ctx.identity.build_name, "ovisk-desktop");
  EXPECT_EQ(ctx.config.version, "0.18.0");
  EXPECT_EQ(ctx.config.start_page_dir, "../bootstrap");
  EXPECT_EQ(ctx.config.capabilities, (std::vector<std::string>{"desktop-local", "desktop-loopback-updater"}));

  // A reverse-domain identifier of five lower-case segments.
  const std::string& id = ctx.config.identifier;
  // Four dots mean five segments.
  EXPECT_EQ(std::count(id.begin(), id.end(), '.'), 4);
  for (char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '.') << id;

  ASSERT_EQ(ctx.config.updater.endpoints.size(), 1u);
  const std::string& feed = ctx.config.updater.endpoints[0];
  EXPECT_TRUE(feed.starts_with("https://")) << feed;
  EXPECT_TRUE(feed.ends_with("desktop/stable/latest.json")) << feed;
  EXPECT_EQ(feed.find('{'), std::string::npos);
  // Base64 of a minisign public-key file: comment line, then the key line.
  EXPECT_EQ(ctx.config.updater.pubkey.size(), 152u);
  EXPECT_TRUE(ctx.config.updater.pubkey.starts_with("dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkg"));
}

TEST(ApplicationContext, CarriesTheWindowIconAndTheAssets) {
  const auto& ctx = context();
  EXPECT_EQ(ctx.window_icon.width, 32u);
  EXPECT_EQ(ctx.window_icon.height, 32u);
  // 4096 is 32 × 32 pixels at four bytes each.
  EXPECT_EQ(ctx.window_icon.rgba.size(), 4096u);

  std::set<std::string> paths;
  for (const auto& a : ctx.assets.entries()) paths.insert(std::string(a.path));
  EXPECT_EQ(paths, (std::set<std::string>{"/index.html", "/ovisk-logo.svg"}));
  // The query string does not stop the page from being served.
  auto page = shell::serve_asset(ctx.assets, *Url::parse("ovisk://localhost/index.html?mode=stopping"));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->content.starts_with("<!doctype html>") || page->content.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(page->mime_type, "text/html");
  auto logo = shell::serve_asset(ctx.assets, *Url::parse("ovisk://localhost/ovisk-logo.svg"));
  ASSERT_TRUE(logo);
  EXPECT_NE(logo->content.find("<svg"), std::string::npos);
}

TEST(ApplicationContext, OwnManifestHasAnAllowAndADenyPerCommand) {
  const auto& perms = context().permissions;
  // Twenty-four entries: an allow and a deny for each of twelve commands.
  ASSERT_EQ(perms.size(), 24u);
  EXPECT_EQ(perms[0].identifier, "allow-check-update");
  EXPECT_EQ(perms[0].allow, std::vector<std::string>{"check_update"});
  EXPECT_TRUE(perms[0].deny.empty());
  EXPECT_EQ(perms[13].identifier, "deny-open-diagnostics-directory");
  EXPECT_EQ(perms[13].deny, std::vector<std::string>{"open_diagnostics_directory"});
  EXPECT_TRUE(perms[13].allow.empty());
}

// The resolved grants, seen from the pages that call.
TEST(CommandGrants, AdmitEachCommandOnlyFromItsOrigins) {
  const auto& acl = context().grants;
  // One grant per command, twelve in all, with no denials resolved.
  EXPECT_EQ(acl.grants().size(), 12u);
  EXPECT_TRUE(acl.denied().empty());

  const std::set<std::string> local = {"complete_bootstrap_check", "quit_app", "retry_start_sidecar",
                                       "open_diagnostics_directory", "select_project_directory"};
  const std::set<std::string> loopback = {"check_update",      "confirm_secret_reveal", "dismiss_update",
                                          "download_update",   "install_update",        "open_external_url",
                                          "restart_sidecar",   "open_diagnostics_directory",
                                          "select_project_directory"};
  struct Page {
    const char* url;
    const char* window;
    const std::set<std::string>* allowed;
  };
  const std::set<std::string> none;
  const Page pages[] = {
      {"ovisk://localhost/index.html", "main", &local},
      {"ovisk://localhost/index.html?mode=recovery&error=x", "main", &local},
      {"http://127.0.0.1:8766/", "main", &loopback},
      {"http://127.0.0.1:29999/a/b?c=d#e", "main", &loopback},
      {"http://127.0.0.1/", "main", &loopback},
      {"https://127.0.0.1:8766/", "main", &none},
      {"http://localhost:8766/", "main", &none},
      {"http://127.0.0.2:8766/", "main", &none},
      {"http://example.com/", "main", &none},
      {"http://localhost/index.html", "main", &none},
      {"ovisk://localhost/index.html", "other", &none},
      {"http://127.0.0.1:8766/", "popup", &none},
  };
  std::vector<std::string> names(kOwnCommands.begin(), kOwnCommands.end());
  // Plugin commands and an unknown name are added; no page in the table allows them, so each must
  // be refused.
  names.insert(names.end(), {"plugin:event|listen", "plugin:window|close", "plugin:opener|open_url", "unknown"});
  for (const Page& page : pages) {
    auto caller = shell::caller_from_url(page.window, page.window, page.url);
    for (const std::string& command : names) {
      auto r = acl.admit(command, caller);
      if (page.allowed->contains(command)) {
        EXPECT_TRUE(r) << command << " from " << page.url;
      } else {
        // Stops the test on an unexpected admission, because the error is read next.
        ASSERT_FALSE(r) << command << " from " << page.url;
        EXPECT_EQ(r.error().message(), "Command " + command + " not allowed by ACL");
      }
    }
  }
  // Commands granted to both origins list the local entry first.
  for (const auto& grant : acl.grants()) {
    if (grant.command != "open_diagnostics_directory" && grant.command != "select_project_directory") continue;
    ASSERT_EQ(grant.entries.size(), 2u);
    EXPECT_EQ(grant.entries[0].context, shell::CallContext::kLocal);
    EXPECT_EQ(grant.entries[1].context, shell::CallContext::kRemote);
  }
}

}  // namespace
}  // namespace ovisk::host
