/*
 * Window rules that need no live window: the bootstrap script, the opening geometry chosen from
 * saved state and monitors, the state captured from a live window, and the checks on navigations
 * and pop-ups. window_state_from writes the physical and logical fields that
 * restore_window_geometry later reads back.
 */
#include "app/window_rules.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "context/application_context.h"
#include "ovisk/base/url.h"

namespace ovisk::host {
namespace {

// Scales outside 0.25 to 8, and NaN or infinities, count as unknown, so callers fall back to 1 or
// to the saved scale.
bool valid_scale(double f) { return std::isfinite(f) && f >= 0.25 && f <= 8; }

bool accepted_size(double width, double height) {
  return std::isfinite(width) && std::isfinite(height) && width >= kMinimumClientSize.width &&
         width <= kMaximumClientExtent && height >= kMinimumClientSize.height && height <= kMaximumClientExtent;
}

// Rounded half away from zero and kept within 1 to 2^32 - 1.
std::int64_t to_physical(double logical, double scale) {
  double v = std::round(logical * scale);
  // Written as !(v >= 1) so that NaN from a non-finite product also becomes 1. For example, 1180
  // at scale 1.25 gives 1475.
  if (!(v >= 1)) return 1;
  if (v > 4294967295.0) return 4294967295;
  return static_cast<std::int64_t>(v);
}

std::int64_t overlap(std::int64_t a_start, std::int64_t a_len, std::int64_t b_start, std::int64_t b_len) {
  // The length of the span two ranges share; it is negative when they are disjoint, so disjoint
  // ranges never reach the thresholds below.
  return std::min(a_start + a_len, b_start + b_len) - std::max(a_start, b_start);
}

}  // namespace

std::string bootstrap_init_script(std::string_view bootstrap_operation_id, std::string_view language,
                                  const std::optional<std::string>& startup_recovery_error, std::string_view theme) {
  // ordered_json keeps insertion order, so adding the keys alphabetically is what makes the output
  // sorted.
  nlohmann::ordered_json global;
  global["bootstrapOperationId"] = std::string(bootstrap_operation_id);
  global["language"] = std::string(language);
  global["startupRecoveryError"] = startup_recovery_error ? nlohmann::ordered_json(*startup_recovery_error) : nullptr;
  global["theme"] = std::string(theme);
  // dump(-1) writes with no whitespace, and the replace handler substitutes invalid UTF-8 instead
  // of throwing.
  return "window.__OVISK_BOOTSTRAP__ = " +
         global.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ";";
}

RestoredGeometry restore_window_geometry(const std::optional<WindowState>& saved,
                                         std::span<const shell::Monitor> monitors) {
  RestoredGeometry out;
  if (!saved) return out;
  const WindowState& s = *saved;
  out.maximized = s.maximized;

  bool logical_accepted = s.logical_size && accepted_size(s.logical_size->width, s.logical_size->height);
  shell::LogicalSize logical = logical_accepted ? shell::LogicalSize{s.logical_size->width, s.logical_size->height}
                                                : kDefaultClientSize;
  bool physical_known = s.physical_size && s.physical_size->width != 0 && s.physical_size->height != 0;

  const shell::Monitor* found = nullptr;
  if (s.physical_position) {
    for (const auto& m : monitors) {
      double f = valid_scale(m.scale_factor) ? m.scale_factor : 1;
      std::int64_t width = physical_known ? s.physical_size->width : to_physical(logical.width, f);
      std::int64_t height = physical_known ? s.physical_size->height : to_physical(logical.height, f);
      // A monitor is chosen when the window overlaps it by at least 64 pixels across and 48 down.
      // For example, position (100, 50) with size 2360 x 1560 on a 3840 x 2160 monitor at the
      // origin overlaps by 2360 and 1560.
      if (overlap(s.physical_position->x, width, m.x, m.width) >= 64 &&
          overlap(s.physical_position->y, height, m.y, m.height) >= 48) {
        found = &m;
        break;
      }
    }
  }

  // The scale for converting a saved physical size is the matched monitor's, else the saved scale,
  // else 1.
  double factor = 1;
  if (found && valid_scale(found->scale_factor)) {
    factor = found->scale_factor;
  } else if (s.scale_factor && valid_scale(*s.scale_factor)) {
    factor = *s.scale_factor;
  }
  if (found) {
    double f = valid_scale(found->scale_factor) ? found->scale_factor : 1;
    // A position is restored only on a matched monitor, using that monitor's scale: (100, 50) at
    // scale 2 becomes (50, 25).
    out.position = shell::LogicalPosition{s.physical_position->x / f, s.physical_position->y / f};
  }

  if (logical_accepted) {
    out.size = logical;
  } else if (physical_known) {
    double width = s.physical_size->width / factor;
    double height = s.physical_size->height / factor;
    if (accepted_size(width, height)) out.size = {width, height};
  }
  return out;
}

Result<WindowState> window_state_from(double scale_factor, shell::PhysicalPosition outer_position,
                                      shell::PhysicalSize client_size) {
  if (!std::isfinite(scale_factor) || scale_factor <= 0) return fail("main window scale factor is invalid");
  WindowState state;
  state.physical_position = PhysicalWindowPosition{outer_position.x, outer_position.y};
  state.physical_size = PhysicalWindowSize{client_size.width, client_size.height};
  state.logical_size = LogicalWindowSize{client_size.width / scale_factor, client_size.height / scale_factor};
  state.scale_factor = scale_factor;
  state.maximized = false;
  return state;
}

NavigationVerdict decide_navigation(std::string_view url, const std::optional<std::string>& healthy_origin) {
  auto parsed = Url::parse(url);
  if (!parsed) return NavigationVerdict::kRefuse;
  // Order matters: the bundled page and the healthy origin are allowed before the http/https rule
  // could send them to the system browser.
  if (is_bundled_page_url(*parsed)) return NavigationVerdict::kAllow;
  if (healthy_origin) {
    if (auto origin = Url::parse(*healthy_origin); origin && origin->same_origin(*parsed)) {
      return NavigationVerdict::kAllow;
    }
  }
  if (parsed->scheme == "http" || parsed->scheme == "https") return NavigationVerdict::kOpenExternally;
  return NavigationVerdict::kRefuse;
}

bool is_blank_popup_request(std::string_view url, const std::optional<shell::LogicalSize>& size) {
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme != "about" || parsed->path != "blank" || parsed->query || parsed->fragment) return false;
  // A query, a fragment, another path or an absent size all reject the request; a size such as
  // 419.5 x 160.8 still matches.
  return size && std::abs(size->width - 420) <= 1 && std::abs(size->height - 160) <= 1;
}

}  // namespace ovisk::host
