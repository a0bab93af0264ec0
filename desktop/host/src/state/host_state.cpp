/*
 * Reads and writes the host-state record as JSON. Parsing is strict, and each record is read by
 * named fields with range-checked numbers, where absent or null optional fields become nullopt.
 * Writing emits every key in a fixed order with explicit nulls, two-space indentation and a
 * trailing newline. The text goes to a temporary file in the same folder, is synced, and then
 * replaces the real file. Loading may take over a legacy file, enforces the install id and drops
 * old port values, rewriting the file only when it changed something. The setters write through
 * and restore the old field if the write fails.
 */
#include "state/host_state.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "ovisk/base/json.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"

namespace ovisk::host {
namespace {

using json::RecordFields;
using json::Value;

// Reading maps index 0 to kDeterministic and 1 to kOsFallback, and format_host_state indexes the
// same way, so the order here must not change.
constexpr std::array<std::string_view, 2> kPortSources = {"deterministic", "os_fallback"};
// load_host_state drops a preferred port above this value when it has no recorded source.
constexpr std::uint16_t kHighestRegisteredPort = 49151;  // above it: the ephemeral range
constexpr const char* kTemporaryFileName = "host-state.json.tmp";

// An absent field and an explicit JSON null both give nullopt. Any other value must satisfy
// `read`, or the whole parse fails.
template <class T, class F>
Result<std::optional<T>> read_nullable(const Value* v, F read) {
  if (!v || v->is_null()) return std::optional<T>();
  OVISK_TRY_ASSIGN(T value, read(*v));
  return std::optional<T>(std::move(value));
}

Result<PhysicalWindowPosition> read_position(const Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"x", "y"};
  // Both coordinates are required and limited to the int32 range. Anything outside that range
  // fails instead of being narrowed.
  OVISK_TRY_ASSIGN(auto f, RecordFields::read(v, "PhysicalWindowPosition", kFields, 2));
  static constexpr std::size_t kRequired[] = {0, 1};
  OVISK_TRY(f.require(kRequired));
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  OVISK_TRY_ASSIGN(auto x, json::read_signed(*f.get(0), kMin, kMax, "i32"));
  OVISK_TRY_ASSIGN(auto y, json::read_signed(*f.get(1), kMin, kMax, "i32"));
  return PhysicalWindowPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

Result<LogicalWindowSize> read_logical_size(const Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"width", "height"};
  OVISK_TRY_ASSIGN(auto f, RecordFields::read(v, "LogicalWindowSize", kFields, 2));
  static constexpr std::size_t kRequired[] = {0, 1};
  OVISK_TRY(f.require(kRequired));
  OVISK_TRY_ASSIGN(double w, json::read_f64(*f.get(0)));
  OVISK_TRY_ASSIGN(double h, json::read_f64(*f.get(1)));
  return LogicalWindowSize{w, h};
}

Result<PhysicalWindowSize> read_physical_size(const Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"width", "height"};
  OVISK_TRY_ASSIGN(auto f, RecordFields::read(v, "PhysicalWindowSize", kFields, 2));
  static constexpr std::size_t kRequired[] = {0, 1};
  OVISK_TRY(f.require(kRequired));
  // Sizes must fit in uint32, so the cast below keeps the value unchanged.
  OVISK_TRY_ASSIGN(auto w, json::read_unsigned(*f.get(0), 0xFFFFFFFFu, "u32"));
  OVISK_TRY_ASSIGN(auto h, json::read_unsigned(*f.get(1), 0xFFFFFFFFu, "u32"));
  return PhysicalWindowSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

Result<WindowState> read_window_state(const Value& v) {
  static constexpr std::array<std::string_view, 5> kFields = {
      "physicalPosition", "logicalSize", "physicalSize", "scaleFactor", "maximized"};
  // All five fields are optional. A missing "maximized" keeps WindowState's default.
  OVISK_TRY_ASSIGN(auto f, RecordFields::read(v, "WindowState", kFields, 0));
  WindowState w;
  OVISK_TRY_ASSIGN(w.physical_position, read_nullable<PhysicalWindowPosition>(f.get(0), read_position));
  OVISK_TRY_ASSIGN(w.logical_size, read_nullable<LogicalWindowSize>(f.get(1), read_logical_size));
  OVISK_TRY_ASSIGN(w.physical_size, read_nullable<PhysicalWindowSize>(f.get(2), read_physical_size));
  OVISK_TRY_ASSIGN(w.scale_factor, read_nullable<double>(f.get(3), json::read_f64));
  // "maximized" is not nullable: a present null goes to read_bool rather than meaning "unset".
  if (f.get(4)) {
    OVISK_TRY_ASSIGN(w.maximized, json::read_bool(*f.get(4)));
  }
  return w;
}

Result<HostState> read_host_state(const Value& v) {
  static constexpr std::array<std::string_view, 7> kFields = {
      "desktopInstallId",        "windowState", "recentProject",         "preferredLoopbackPort",
      "preferredLoopbackPortSource", "dismissedUpdateVersion", "nextSidecarGeneration"};
  OVISK_TRY_ASSIGN(auto f, RecordFields::read(v, "HostState", kFields, 0));
  HostState s;
  // A missing install id stays empty. load_host_state treats empty as "not yet claimed".
  if (f.get(0)) {
    OVISK_TRY_ASSIGN(s.desktop_install_id, json::read_string(*f.get(0)));
  }
  OVISK_TRY_ASSIGN(s.window_state, read_nullable<WindowState>(f.get(1), read_window_state));
  OVISK_TRY_ASSIGN(auto project, read_nullable<std::string>(f.get(2), json::read_string));
  if (project) s.recent_project = platform::path_from_utf8(*project);
  // The port is bounded to 0xFFFF while it is read, so the uint16 cast below keeps its value.
  OVISK_TRY_ASSIGN(auto port, read_nullable<std::uint64_t>(f.get(3), [](const Value& x) {
                     return json::read_unsigned(x, 0xFFFF, "u16");
                   }));
  if (port) s.preferred_loopback_port = static_cast<std::uint16_t>(*port);
  // read_variant yields the matching index in kPortSources.
  OVISK_TRY_ASSIGN(auto source, read_nullable<std::size_t>(f.get(4), [](const Value& x) {
                     return json::read_variant(x, kPortSources, "PreferredLoopbackPortSource");
                   }));
  if (source) {
    s.preferred_loopback_port_source =
        *source == 0 ? PreferredLoopbackPortSource::kDeterministic : PreferredLoopbackPortSource::kOsFallback;
  }
  OVISK_TRY_ASSIGN(s.dismissed_update_version, read_nullable<std::string>(f.get(5), json::read_string));
  if (f.get(6)) {
    // The generation counter may use the full uint64 range.
    OVISK_TRY_ASSIGN(s.next_sidecar_generation,
                     json::read_unsigned(*f.get(6), std::numeric_limits<std::uint64_t>::max(), "u64"));
  }
  return s;
}

template <class T, class F>
nlohmann::ordered_json nullable(const std::optional<T>& v, F write) {
  return v ? write(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json window_state_json(const WindowState& w) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["physicalPosition"] = nullable(w.physical_position, [](const PhysicalWindowPosition& p) {
    return nlohmann::ordered_json{{"x", p.x}, {"y", p.y}};
  });
  out["logicalSize"] = nullable(w.logical_size, [](const LogicalWindowSize& s) {
    return nlohmann::ordered_json{{"width", s.width}, {"height", s.height}};
  });
  out["physicalSize"] = nullable(w.physical_size, [](const PhysicalWindowSize& s) {
    return nlohmann::ordered_json{{"width", s.width}, {"height", s.height}};
  });
  out["scaleFactor"] = nullable(w.scale_factor, [](double d) { return nlohmann::ordered_json(d); });
  // "maximized" is always written as a bool, never as null.
  out["maximized"] = w.maximized;
  return out;
}

// `found` tells a missing file, which gives a default HostState, apart from a file that exists;
// every other read error fails with read_context.
Result<HostState> read_state_file(const fs::path& file, const char* read_context, const char* parse_context,
                                  bool& found) {
  // Refuses a FIFO, a device or a folder without waiting on it, and an oversized file.
  auto text = platform::read_regular_file(file, kHostStateMaxBytes);
  if (!text) {
    if (platform::is_not_found(text.error())) {
      found = false;
      return HostState{};
    }
    return fail(std::move(text.error()).context(read_context));
  }
  found = true;
  return with_context(parse_host_state(*text), parse_context);
}

// Set-with-rollback of one field: the old value returns when the write fails.
template <class T>
Result<void> set_with_rollback(HostState& state, T HostState::*field, T value) {
  T previous = std::move(state.*field);
  state.*field = std::move(value);
  auto written = write_host_state(state);
  if (!written) state.*field = std::move(previous);
  return written;
}

}  // namespace

Result<HostState> parse_host_state(std::string_view text) {
  OVISK_TRY_ASSIGN(Value v, json::parse_strict(text));
  return read_host_state(v);
}

// Every key is written, absent values as null, so a written file always holds all seven fields.
// The path field itself is never written; it is set again on load.
Result<std::string> format_host_state(const HostState& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["desktopInstallId"] = s.desktop_install_id;
  out["windowState"] = nullable(s.window_state, window_state_json);
  if (s.recent_project) {
    auto text = platform::path_to_utf8(*s.recent_project);
    if (!text) return fail("path contains invalid UTF-8 characters");
    out["recentProject"] = *text;
  } else {
    out["recentProject"] = nullptr;
  }
  out["preferredLoopbackPort"] =
      nullable(s.preferred_loopback_port, [](std::uint16_t p) { return nlohmann::ordered_json(p); });
  out["preferredLoopbackPortSource"] =
      nullable(s.preferred_loopback_port_source, [](PreferredLoopbackPortSource src) {
        return nlohmann::ordered_json(kPortSources[src == PreferredLoopbackPortSource::kDeterministic ? 0 : 1]);
      });
  out["dismissedUpdateVersion"] =
      nullable(s.dismissed_update_version, [](const std::string& v) { return nlohmann::ordered_json(v); });
  out["nextSidecarGeneration"] = s.next_sidecar_generation;
  try {
    // nlohmann's dump throws on strings that are not valid UTF-8, such as a bad install id or
    // version. That is why the dump is wrapped here.
    return out.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()).context("serialize Desktop host state"));
  }
}

Result<void> replace_file(const fs::path& source, const fs::path& target) {
  // Another program may hold the file open for a moment (an indexer, a virus scanner).
  return platform::replace_shared_file(source, target);
}

Result<void> write_host_state(const HostState& state) {
  fs::path dir = state.path.parent_path();
  if (dir.empty()) return fail("host-state path has no parent");
  // The temporary file sits next to the target, so the replace never crosses folders.
  fs::path tmp = dir / kTemporaryFileName;
  OVISK_TRY_ASSIGN(std::string text, format_host_state(state));
  // The next load would refuse it: the start would stop for good.
  if (text.size() + 1 > kHostStateMaxBytes) {
    return fail("Desktop host state is larger than " + std::to_string(kHostStateMaxBytes) + " bytes");
  }
  // A leftover temporary file is removed and a new one created, so that a link planted under
  // its name never redirects the write.
  auto file = platform::OutputFile::open(tmp, platform::OutputFile::Mode::kNewRemovingLeftover);
  if (!file) return fail(std::move(file.error()).context("create temporary Desktop host state"));
  // The handle stays open until the move is done, and is closed on every path.
  if (auto r = file->write(text); !r) return fail(std::move(r.error()).context("write Desktop host state"));
  if (auto r = file->write("\n"); !r) return fail(std::move(r.error()).context("finish Desktop host state"));
  // The sync comes before the replace, so the data is on disk before the temporary file takes the
  // target's place.
  if (auto r = file->sync(); !r) return fail(std::move(r.error()).context("sync Desktop host state"));
  if (auto r = replace_file(tmp, state.path); !r) {
    return fail(std::move(r.error()).context("replace Desktop host state"));
  }
  return {};
}

// Loads the state, validates it and, when needed, migrates it. The returned state's path always
// points into host_state_dir.
Result<HostState> load_host_state(const fs::path& host_state_dir, const std::optional<fs::path>& legacy_dir,
                                  const std::string& expected_install_id) {
  // An empty expected id could never be told apart from an unclaimed file, so it is refused.
  if (expected_install_id.empty()) return fail("Desktop install id cannot be empty");
  if (auto r = platform::create_dir_all(host_state_dir); !r) {
    return fail(std::move(r.error()).context("create host-state directory " + platform::path_display(host_state_dir)));
  }
  bool found = false;
  OVISK_TRY_ASSIGN(HostState state, read_state_file(host_state_dir / kHostStateFileName, "read Desktop host state",
                                                    "parse Desktop host state", found));
  bool taken_over = false;
  // A legacy file is consulted only when the current one is missing and the legacy folder is a
  // different path.
  if (!found && legacy_dir && legacy_dir->compare(host_state_dir) != 0) {
    bool legacy_found = false;
    OVISK_TRY_ASSIGN(HostState legacy,
                     read_state_file(*legacy_dir / kHostStateFileName, "read legacy Desktop host state",
                                     "parse legacy Desktop host state", legacy_found));
    // A legacy file with another install id is skipped without error, and the default state is
    // kept.
    if (legacy_found && (legacy.desktop_install_id.empty() || legacy.desktop_install_id == expected_install_id)) {
      state = std::move(legacy);
      taken_over = true;
    }
  }
  // A state that already has an install id must carry exactly the expected one.
  if (!state.desktop_install_id.empty() && state.desktop_install_id != expected_install_id) {
    return fail("Desktop host state belongs to install id " + state.desktop_install_id + ", expected " +
                expected_install_id);
  }
  bool id_was_empty = state.desktop_install_id.empty();
  state.desktop_install_id = expected_install_id;
  state.path = host_state_dir / kHostStateFileName;

  bool migrated = false;
  // Example: port 50000 with no source is dropped, and the file is rewritten. Port 50000 with
  // source "os_fallback" is kept.
  if (!state.preferred_loopback_port_source && state.preferred_loopback_port &&
      *state.preferred_loopback_port > kHighestRegisteredPort) {
    state.preferred_loopback_port.reset();
    migrated = true;
  }
  // The file is written only when migration, takeover or claiming the id changed it, so an
  // ordinary start leaves it untouched.
  if (migrated || taken_over || id_was_empty) OVISK_TRY(write_host_state(state));
  return state;
}

// The rollback is the one in set_with_rollback: on a failed write, the previous recent project is
// restored.
Result<void> set_recent_project(HostState& state, const fs::path& project) {
  return set_with_rollback(state, &HostState::recent_project, std::optional<fs::path>(project));
}

Result<void> set_window_state(HostState& state, std::optional<WindowState> window_state) {
  return set_with_rollback(state, &HostState::window_state, std::move(window_state));
}

Result<void> set_dismissed_update_version(HostState& state, std::optional<std::string> version) {
  return set_with_rollback(state, &HostState::dismissed_update_version, std::move(version));
}

}  // namespace ovisk::host
