/*
 * Tests the host's pure window rules, so no display is needed: the bootstrap script injected into
 * the page, restoring saved geometry against the monitors present now, capturing state from the
 * live window, and the verdicts on navigations and popups. Each test runs one function over a
 * table of rows and tags every expectation with the row's name or URL, so a failing row can be
 * told apart.
 */
#include "app/window_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "context/application_context.h"

namespace ovisk::host {
namespace {

using shell::LogicalPosition;
using shell::LogicalSize;
using shell::Monitor;

TEST(BootstrapGlobal, IsCompactJsonWithSortedKeys) {
  // The expected text has its keys in alphabetical order with no spaces, and an absent recovery
  // error is written as JSON null.
  EXPECT_EQ(bootstrap_init_script("0f8e2a5c-3b1d-4e6f-9a7b-1c2d3e4f5a6b", "de", std::nullopt, "ivory"),
            R"(window.__OVISK_BOOTSTRAP__ = {"bootstrapOperationId":"0f8e2a5c-3b1d-4e6f-9a7b-1c2d3e4f5a6b",)"
            R"("language":"de","startupRecoveryError":null,"theme":"ivory"};)");
  // Outside text stays data: quotes, markup and line separators are escaped or kept inside a string.
  EXPECT_EQ(bootstrap_init_script("id", "en", std::string("Fehler \"</script>\"\n"), "graphite"),
            R"(window.__OVISK_BOOTSTRAP__ = {"bootstrapOperationId":"id","language":"en",)"
            R"("startupRecoveryError":"Fehler \"</script>\"\n","theme":"graphite"};)");
}

// One row of the restore table: what was saved (or nothing), the monitors present now, and the
// size, optional position and maximized flag the restore must produce.
struct RestoreCase {
  const char* name;
  std::optional<WindowState> saved;
  std::vector<Monitor> monitors;
  LogicalSize size;
  std::optional<LogicalPosition> position;
  bool maximized;
};

// Builds a WindowState field by field. Maximized defaults to false so most rows can leave it out.
WindowState state(std::optional<PhysicalWindowPosition> pos, std::optional<LogicalWindowSize> logical,
                  std::optional<PhysicalWindowSize> physical, std::optional<double> scale, bool maximized = false) {
  return WindowState{pos, logical, physical, scale, maximized};
}

TEST(WindowGeometry, RestoresWhatIsPlausibleFieldByField) {
  // Used for the row in which both a size and the scale factor are not finite.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Monitor screen{0, 0, 1280, 800, 1};
  // Same logical area as `screen` at factor 2, for the rows where physical sizes and positions are
  // divided by the factor.
  const Monitor hidpi{0, 0, 2560, 1600, 2};
  // Worked numbers: 1180x780 is the fallback size whenever nothing usable is saved. At x = 1217
  // only 63 px of a 900 px window lie on the 1280 px screen, so the position is dropped; at 1216
  // the 64 px overlap keeps it, and x = -836 also leaves 64 px. A 47 px vertical overlap is
  // dropped. A logical width of 859 is refused, and 1720/2 = 860 is used instead. 2000x1300 at a
  // saved factor of 2 gives 1000x650. 32768 is accepted but 32769 is not. A monitor factor of 0
  // counts as 1, so the physical position 100,100 stays 100,100.
  const RestoreCase cases[] = {
      {"nothing saved", std::nullopt, {screen}, {1180, 780}, std::nullopt, false},
      {"saved on the monitor",
       state(PhysicalWindowPosition{100, 50}, LogicalWindowSize{900, 700}, PhysicalWindowSize{900, 700}, 1),
       {screen}, {900, 700}, LogicalPosition{100, 50}, false},
      {"monitor gone: size only",
       state(PhysicalWindowPosition{3000, 50}, LogicalWindowSize{900, 700}, PhysicalWindowSize{900, 700}, 1),
       {screen}, {900, 700}, std::nullopt, false},
      {"overlap 63 px across",
       state(PhysicalWindowPosition{1280 - 63, 0}, LogicalWindowSize{900, 700}, PhysicalWindowSize{900, 700}, 1),
       {screen}, {900, 700}, std::nullopt, false},
      {"overlap 64 px across",
       state(PhysicalWindowPosition{1280 - 64, 0}, LogicalWindowSize{900, 700}, PhysicalWindowSize{900, 700}, 1),
       {screen}, {900, 700}, LogicalPosition{1216, 0}, false},
      {"overlap 47 px down",
       state(PhysicalWindowPosition{0, 800 - 47}, LogicalWindowSize{900, 700}, PhysicalWindowSize{900, 700}, 1),
       {screen}, {900, 700}, std::nullopt, false},
      {"left of the monitor by all but 64 px",
       state(PhysicalWindowPosition{-836, 0}, LogicalWindowSize{900, 700}, PhysicalWindowSize{900, 700}, 1),
       {screen}, {900, 700}, LogicalPosition{-836, 0}, false},
      {"logical too narrow: physical size over the factor",
       state(PhysicalWindowPosition{0, 0}, LogicalWindowSize{859, 700}, PhysicalWindowSize{1720, 1400}, 2),
       {hidpi}, {860, 700}, LogicalPosition{0, 0}, false},
      {"logical too narrow, no physical size",
       state(PhysicalWindowPosition{0, 0}, LogicalWindowSize{859, 700}, std::nullopt, 2), {hidpi}, {1180, 780},
       LogicalPosition{0, 0}, false},
      {"no position: the saved factor divides",
       state(std::nullopt, std::nullopt, PhysicalWindowSize{2000, 1300}, 2), {screen}, {1000, 650}, std::nullopt,
       false},
      {"physical size out of bounds", state(std::nullopt, std::nullopt, PhysicalWindowSize{800, 600}, 1), {screen},
       {1180, 780}, std::nullopt, false},
      {"not finite", state(std::nullopt, LogicalWindowSize{nan, 700}, std::nullopt, nan), {screen}, {1180, 780},
       std::nullopt, false},
      {"too large", state(std::nullopt, LogicalWindowSize{32769, 700}, std::nullopt, 1), {screen}, {1180, 780},
       std::nullopt, false},
      {"largest accepted", state(std::nullopt, LogicalWindowSize{32768, 32768}, std::nullopt, 1), {screen},
       {32768, 32768}, std::nullopt, false},
      {"maximized keeps its normal size",
       state(PhysicalWindowPosition{10, 10}, LogicalWindowSize{1000, 700}, PhysicalWindowSize{1000, 700}, 1, true),
       {screen}, {1000, 700}, LogicalPosition{10, 10}, true},
      {"only maximized", state(std::nullopt, std::nullopt, std::nullopt, std::nullopt, true), {screen}, {1180, 780},
       std::nullopt, true},
      {"position scaled by the found monitor",
       state(PhysicalWindowPosition{200, 100}, std::nullopt, std::nullopt, std::nullopt), {hidpi}, {1180, 780},
       LogicalPosition{100, 50}, false},
      {"second monitor",
       state(PhysicalWindowPosition{1400, 20}, LogicalWindowSize{900, 700}, std::nullopt, 1),
       {screen, Monitor{1280, 0, 1920, 1080, 1}}, {900, 700}, LogicalPosition{1400, 20}, false},
      {"invalid monitor factor counts as 1",
       state(PhysicalWindowPosition{100, 100}, std::nullopt, PhysicalWindowSize{1800, 1400}, 2),
       {Monitor{0, 0, 1280, 800, 0}}, {900, 700}, LogicalPosition{100, 100}, false},
      {"no monitors listed", state(PhysicalWindowPosition{0, 0}, LogicalWindowSize{900, 700}, std::nullopt, 1), {},
       {900, 700}, std::nullopt, false},
  };
  // Every row runs even after an earlier row fails, because these checks are EXPECTs.
  for (const auto& c : cases) {
    RestoredGeometry got = restore_window_geometry(c.saved, c.monitors);
    EXPECT_EQ(got.size.width, c.size.width) << c.name;
    EXPECT_EQ(got.size.height, c.size.height) << c.name;
    // An ASSERT here stops the test before the position is dereferenced when only one side has a
    // position.
    ASSERT_EQ(got.position.has_value(), c.position.has_value()) << c.name;
    if (c.position) {
      EXPECT_EQ(got.position->x, c.position->x) << c.name;
      EXPECT_EQ(got.position->y, c.position->y) << c.name;
    }
    EXPECT_EQ(got.maximized, c.maximized) << c.name;
  }
}

TEST(WindowGeometry, CapturesPhysicalAndLogicalSizes) {
  // Scale 2 with physical size 1800x1300 gives logical 900x650. The position stays physical, and a
  // negative y is accepted.
  auto s = window_state_from(2, {10, -20}, {1800, 1300});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, state(PhysicalWindowPosition{10, -20}, LogicalWindowSize{900, 650}, PhysicalWindowSize{1800, 1300}, 2));
  // Zero, negative, infinite and NaN factors each give the same error and no state.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    auto r = window_state_from(bad, {0, 0}, {1, 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "main window scale factor is invalid");
  }
}

TEST(Navigation, AdmitsTheBuiltInPageAndTheHealthyOriginOnly) {
  // The runtime's origin once it is known to be healthy. The rows passing nullopt model the time
  // before that.
  const std::optional<std::string> healthy = "http://127.0.0.1:8766/";
  const std::tuple<const char*, std::optional<std::string>, NavigationVerdict> cases[] = {
      {"ovisk://localhost/index.html?mode=recovery&error=x", std::nullopt, NavigationVerdict::kAllow},
      {"http://127.0.0.1:8766/", std::nullopt, NavigationVerdict::kOpenExternally},
      {"http://127.0.0.1:8766/settings?tab=1#x", healthy, NavigationVerdict::kAllow},
      {"http://127.0.0.1:8767/", healthy, NavigationVerdict::kOpenExternally},
      {"https://127.0.0.1:8766/", healthy, NavigationVerdict::kOpenExternally},
      {"http://localhost:8766/", healthy, NavigationVerdict::kOpenExternally},
      {"https://example.com/docs", healthy, NavigationVerdict::kOpenExternally},
      {"http://localhost/index.html", std::nullopt, NavigationVerdict::kOpenExternally},
      {"ovisk://localhost:9/index.html", std::nullopt, NavigationVerdict::kRefuse},
      {"ovisk://other/index.html", std::nullopt, NavigationVerdict::kRefuse},
      {"mailto:someone@example.com", healthy, NavigationVerdict::kRefuse},
      {"about:blank", healthy, NavigationVerdict::kRefuse},
      {"file:///etc/passwd", healthy, NavigationVerdict::kRefuse},
      {"javascript:alert(1)", healthy, NavigationVerdict::kRefuse},
      {"not a url", healthy, NavigationVerdict::kRefuse},
  };
  for (const auto& [url, origin, want] : cases) EXPECT_EQ(decide_navigation(url, origin), want) << url;
  // Default ports compare by their effective value.
  EXPECT_EQ(decide_navigation("http://example.test:80/x", std::string("http://example.test/")), NavigationVerdict::kAllow);
}

// Only scheme ovisk with host exactly "localhost" in lower case and no port counts, whatever
// follows. "ovisk:index.html" has no host and fails, and so does the empty string.
TEST(Navigation, BundledPageIsTheExactAssetOrigin) {
  EXPECT_TRUE(is_bundled_page_url("ovisk://localhost/index.html"));
  EXPECT_TRUE(is_bundled_page_url("ovisk://localhost/anything?x#y"));
  for (const char* url : {"http://localhost/index.html", "https://localhost/", "http://localhost:5173/",
                          "ovisk://localhost:1/", "ovisk://LOCALHOST/", "ovisk:index.html", ""}) {
    EXPECT_FALSE(is_bundled_page_url(url)) << url;
  }
}

// Only an exact about:blank with a known size is admitted. 420x160 and 421x159 pass, while a width
// of 421.5 fails. A query, a fragment, about:srcdoc or a web URL fails too.
TEST(Navigation, AdmitsOnlyTheSmallBlankPopup) {
  const std::tuple<const char*, std::optional<LogicalSize>, bool> cases[] = {
      {"about:blank", LogicalSize{420, 160}, true},
      {"about:blank", LogicalSize{421, 159}, true},
      {"about:blank", LogicalSize{421.5, 160}, false},
      {"about:blank", std::nullopt, false},
      {"about:blank?x", LogicalSize{420, 160}, false},
      {"about:blank#x", LogicalSize{420, 160}, false},
      {"about:srcdoc", LogicalSize{420, 160}, false},
      {"https://example.com/", LogicalSize{420, 160}, false},
  };
  for (const auto& [url, size, want] : cases) EXPECT_EQ(is_blank_popup_request(url, size), want) << url;
}

}  // namespace
}  // namespace ovisk::host
