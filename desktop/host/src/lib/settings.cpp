/*
 * Reads the desktop settings YAML in the config folder in two ways: the ui language and appearance
 * theme, and the desktop tool and search paths. Each reading accepts one UTF-8, single-document
 * text and throws the local Invalid at the first part it rejects. Its public wrapper turns that,
 * or any other std::exception, into the reading's defaults, so a broken file acts like a missing
 * one. The language and theme resolvers read the file again on each call and fall back to fixed
 * lists and defaults.
 */
#include "lib/settings.h"

#include <algorithm>
#include <set>

#include <yaml-cpp/yaml.h>

#include "ovisk/base/text.h"
#include "ovisk/platform/environment.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/paths.h"
#include "ovisk/platform/system.h"
#include "sidecar/launch_env.h"

namespace ovisk::host {
namespace {

// Thrown inside a reading when the part it checks is not valid; the reading then gives its
// defaults as a whole.
struct Invalid {};

// Language codes the UI accepts; normalize_language_code gives only these, compared after
// lowercasing.
constexpr std::string_view kLanguages[] = {"en", "zh", "es", "fr", "de", "ja", "pt"};
// Compared case-sensitively after trimming, so "Midnight" falls back to the default theme.
constexpr std::string_view kThemes[] = {"graphite", "midnight", "evergreen", "sepia", "ivory"};

// The one document of the text: nullopt for none (empty, only comments); Invalid for a syntax
// error or more than one document.
std::optional<YAML::Node> load_single_document(std::string_view text) {
  // Bytes that are not UTF-8 reject the whole text before YAML parses it.
  if (!is_valid_utf8(text)) throw Invalid{};
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const std::exception&) {
    throw Invalid{};
  }
  // Two documents, as in "a: 1\n---\nb: 2", are not merged; the reading gives its defaults.
  if (docs.size() > 1) throw Invalid{};
  if (docs.empty()) return std::nullopt;
  return docs[0];
}

// Walks a mapping's entries: keys must be scalars; a known key given twice is invalid; unknown
// keys are skipped. Calls `on_known(key, value)` for each known key.
template <class F>
void read_mapping(const YAML::Node& map, std::initializer_list<std::string_view> known, F on_known) {
  std::set<std::string> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const YAML::Node& key = it->first;
    // A null key becomes the empty name, which no known list holds, so it is skipped like an
    // unknown key.
    if (!key.IsScalar() && !key.IsNull()) throw Invalid{};
    std::string name = key.IsScalar() ? key.Scalar() : std::string();
    if (std::find(known.begin(), known.end(), name) == known.end()) continue;
    // Duplicates are checked for known keys only; an unknown key may repeat.
    if (!seen.insert(name).second) throw Invalid{};
    on_known(name, it->second);
  }
}

// A text value: any scalar as written; empty and the plain null forms count as absent.
std::optional<std::string> read_text(const YAML::Node& v) {
  if (v.IsNull()) return std::nullopt;
  if (!v.IsScalar()) throw Invalid{};
  if (v.Scalar().empty()) return std::nullopt;
  return v.Scalar();
}

// A section: absent when null or empty; a mapping otherwise; anything else is invalid.
bool section_present(const YAML::Node& v) {
  if (v.IsNull()) return false;
  if (v.IsScalar() && v.Scalar().empty()) return false;
  if (!v.IsMap()) throw Invalid{};
  return true;
}

// True for a plain null form written out ("~", "null"...), false for a value left empty.
bool is_written_null(const YAML::Node& v, std::string_view text) {
  // The node's source position, clamped at zero, is used to look at the original text after it.
  auto pos = static_cast<std::size_t>(std::max(0, v.Mark().pos));
  if (pos >= text.size()) return false;
  std::string_view rest = text.substr(pos);
  // A word counts only when the end of text, whitespace, a comment or a flow separator follows it,
  // so "nullable" is not a written null.
  auto ends_word = [&](std::size_t n) {
    return rest.size() == n || std::string_view(" \t\r\n#,]}").find(rest[n]) != std::string_view::npos;
  };
  if (rest.starts_with("~")) return ends_word(1);
  for (std::string_view word : {"null", "Null", "NULL"}) {
    if (rest.starts_with(word)) return ends_word(4);
  }
  return false;
}

std::optional<DesktopSettings> parse_settings(std::string_view text) {
  auto doc = load_single_document(text);
  if (!doc) return std::nullopt;
  // A scalar or sequence document, such as "hello", is invalid rather than empty.
  if (!doc->IsMap()) throw Invalid{};
  DesktopSettings settings;
  read_mapping(*doc, {"ui", "appearance"}, [&](const std::string& key, const YAML::Node& v) {
    if (!section_present(v)) return;
    if (key == "ui") {
      DesktopUiSettings ui;
      // A bad value or repeated key inside ui fails the whole settings reading, not just ui.
      read_mapping(v, {"language"}, [&](const std::string&, const YAML::Node& x) { ui.language = read_text(x); });
      settings.ui = ui;
    } else {
      DesktopAppearanceSettings appearance;
      read_mapping(v, {"theme"}, [&](const std::string&, const YAML::Node& x) { appearance.theme = read_text(x); });
      settings.appearance = appearance;
    }
  });
  return settings;
}

DesktopPathSettings parse_path_settings(std::string_view text) {
  auto doc = load_single_document(text);
  if (!doc) return {};
  if (!doc->IsMap()) throw Invalid{};
  DesktopPathSettings out;
  read_mapping(*doc, {"desktop"}, [&](const std::string&, const YAML::Node& desktop) {
    // yaml-cpp reports both "desktop:" and "desktop: ~" as null; only the empty form is skipped,
    // while the written null reaches the map check and makes every path setting fall back to
    // defaults.
    if (desktop.IsNull() && !is_written_null(desktop, text)) return;  // "desktop:" with nothing
    if (!desktop.IsMap()) throw Invalid{};
    read_mapping(desktop, {"toolPaths", "searchPaths"}, [&](const std::string& key, const YAML::Node& v) {
      // The same rule per key: "toolPaths:" alone is skipped, "toolPaths: null" is invalid.
      if (v.IsNull() && !is_written_null(v, text)) return;
      if (key == "toolPaths") {
        if (!v.IsMap()) throw Invalid{};
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!it->first.IsScalar() || !it->second.IsScalar()) throw Invalid{};
          // A tool named twice keeps its later entry.
          out.tool_paths[it->first.Scalar()] = platform::path_from_utf8(it->second.Scalar());
        }
      } else {
        if (!v.IsSequence()) throw Invalid{};
        for (const auto& entry : v) {
          if (!entry.IsScalar()) throw Invalid{};
          // Search paths keep file order, duplicates included.
          out.search_paths.push_back(platform::path_from_utf8(entry.Scalar()));
        }
      }
    });
  });
  return out;
}

std::optional<std::string> read_settings_text(const fs::path& config_dir) {
  auto text = platform::read_file(config_dir / kSettingsFileName);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<DesktopSettings> parse_desktop_settings(std::string_view text) {
  try {
    // Invalid and an empty document both come out as nullopt, so callers cannot tell a broken file
    // from an empty one.
    return parse_settings(text);
  } catch (const Invalid&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

DesktopPathSettings parse_desktop_path_settings(std::string_view text) {
  try {
    return parse_path_settings(text);
  } catch (const Invalid&) {
    return {};
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<DesktopSettings> read_desktop_settings(const HostPaths& paths) {
  // A folder that cannot be resolved gives no settings and reports no error.
  auto dir = resolve_desktop_config_dir(paths);
  if (!dir) return std::nullopt;
  auto text = read_settings_text(*dir);
  if (!text) return std::nullopt;
  return parse_desktop_settings(*text);
}

DesktopPathSettings read_desktop_path_settings_in(const fs::path& config_dir) {
  auto text = read_settings_text(config_dir);
  if (!text) return {};
  return parse_desktop_path_settings(*text);
}

Result<DesktopPathSettings> read_desktop_path_settings(const HostPaths& paths) {
  // Unlike the language and theme readings, a folder that cannot be resolved is returned as an
  // error; a missing or invalid file still gives defaults.
  OVISK_TRY_ASSIGN(fs::path dir, resolve_desktop_config_dir(paths));
  return read_desktop_path_settings_in(dir);
}

std::optional<std::string> normalize_language_code(std::string_view text) {
  // Example: " zh_CN.UTF-8" trims to "zh_CN.UTF-8" and is cut at '_' to "zh"; a LANGUAGE list
  // "fr:de" is cut at ':' to "fr".
  std::string_view t = trim_white_space(text);
  t = t.substr(0, t.find(':'));
  t = t.substr(0, t.find_first_of("-.@_"));
  if (t.empty()) return std::nullopt;
  std::string code = ascii_lower(t);
  // Values such as "C" or "POSIX" survive the cuts but are not listed, so they give nullopt.
  if (std::find(std::begin(kLanguages), std::end(kLanguages), code) == std::end(kLanguages)) {
    return std::nullopt;
  }
  return code;
}

std::string resolve_ui_language(const HostPaths& paths) {
  // The configured language wins only when it normalizes; an unlisted one such as "it" falls
  // through to the environment.
  if (auto settings = read_desktop_settings(paths); settings && settings->ui && settings->ui->language) {
    if (auto code = normalize_language_code(*settings->ui->language)) return *code;
  }
  // LC_ALL="C" gives no code, so the search moves on to LC_MESSAGES and LANG rather than stopping.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = platform::get_env(name);
    if (!value || !is_valid_utf8(*value)) continue;
    if (auto code = normalize_language_code(*value)) return *code;
  }
  if (auto locale = platform::user_default_locale_name()) {
    if (auto code = normalize_language_code(*locale)) return *code;
  }
  return "en";
}

std::string resolve_theme(const HostPaths& paths) {
  auto settings = read_desktop_settings(paths);
  if (settings && settings->appearance && settings->appearance->theme) {
    std::string_view theme = trim_white_space(*settings->appearance->theme);
    if (std::find(std::begin(kThemes), std::end(kThemes), theme) != std::end(kThemes)) {
      return std::string(theme);
    }
  }
  return std::string(kDefaultTheme);
}

}  // namespace ovisk::host
