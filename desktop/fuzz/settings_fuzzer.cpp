// "settings.yml": whatever its bytes, both readings answer (a reading or the defaults as a whole),
// within the run's time and memory limits and a reading's own bounds, the same way each time, and
// give only texts that are valid UTF-8 as the file must be.

#include "fuzz_support.h"
#include "ovisk/base/text.h"
#include "ovisk/platform/paths.h"
#include "state/settings.h"

namespace {

using ovisk::fuzz::require;

// Compares only what a reading exposes: whether ui and appearance are present, and their language
// and theme.
bool same(const std::optional<ovisk::host::DesktopSettings>& a,
          const std::optional<ovisk::host::DesktopSettings>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // A missing section yields nullopt here, but the presence checks above still tell it apart from
  // a section with no value.
  auto language = [](const auto& s) { return s.ui ? s.ui->language : std::nullopt; };
  auto theme = [](const auto& s) { return s.appearance ? s.appearance->theme : std::nullopt; };
  return a->ui.has_value() == b->ui.has_value() &&
         a->appearance.has_value() == b->appearance.has_value() && language(*a) == language(*b) &&
         theme(*a) == theme(*b);
}

void require_text(const std::optional<std::string>& text) {
  require(!text || ovisk::is_valid_utf8(*text), "a reading's text is valid UTF-8");
}

void require_path(const std::filesystem::path& path) {
  require(ovisk::platform::path_to_utf8(path).has_value(), "a reading's path is valid UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ovisk::fuzz::as_text(data, size);

  auto settings = ovisk::host::parse_desktop_settings(text);
  // Reading the same bytes twice must give the same answer, including no reading on both runs.
  require(same(settings, ovisk::host::parse_desktop_settings(text)), "the reading is the same each time");
  if (settings && settings->ui) require_text(settings->ui->language);
  if (settings && settings->appearance) require_text(settings->appearance->theme);

  // This reading returns its lists directly rather than an optional, so there is no refusal to
  // check.
  auto paths = ovisk::host::parse_desktop_path_settings(text);
  auto again = ovisk::host::parse_desktop_path_settings(text);
  require(paths.tool_paths == again.tool_paths && paths.search_paths == again.search_paths,
          "the path reading is the same each time");
  std::size_t bytes = 0;
  for (const auto& [tool, path] : paths.tool_paths) {
    require_text(tool);
    require_path(path);
    // The dereference is reached only after require_path has confirmed the conversion succeeded.
    // The total counts the tool name plus the path's UTF-8 bytes.
    bytes += tool.size() + ovisk::platform::path_to_utf8(path)->size();
  }
  for (const auto& path : paths.search_paths) {
    require_path(path);
    bytes += ovisk::platform::path_to_utf8(path)->size();
  }
  // Entries from both lists count toward a single limit, and so do their bytes, so neither list
  // can go past it alone.
  require(paths.tool_paths.size() + paths.search_paths.size() <= ovisk::host::kSettingsReadingMaxEntries &&
              bytes <= ovisk::host::kSettingsReadingMaxBytes,
          "aliases do not take a reading past its bounds");
  return 0;
}
