// The update archive's entry names: every name gets a kind, and the installer is only ever a
// plain root name: no separator, no ":", no ".." and no name Windows opens as a device.

#include <array>
#include <cctype>
#include <string>

#include "bin/ovisk-desktop-updater/archive_names.h"
#include "fuzz_support.h"

namespace {

using ovisk::fuzz::require;
using ovisk::updater_helper::ArchiveEntryKind;

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9, in any case, whatever follows the
// first dot, with spaces or dots before it.
bool opens_a_device(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 6> kWords = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view w : kWords) {
    if (base == w) return true;
  }
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' &&
         base[3] <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = ovisk::fuzz::as_text(data, size);
  const ArchiveEntryKind kind = ovisk::updater_helper::classify_archive_entry_name(name);
  require(kind == ArchiveEntryKind::kDirectory || kind == ArchiveEntryKind::kUnsafe ||
              kind == ArchiveEntryKind::kNotInstaller || kind == ArchiveEntryKind::kInstaller,
          "every name gets a kind");
  if (kind == ArchiveEntryKind::kDirectory) {
    require(name.ends_with('/') || name.ends_with('\\'), "only a name ending in a separator is a directory");
  }
  if (kind != ArchiveEntryKind::kInstaller) return 0;
  require(name.find_first_of("/\\:") == std::string_view::npos, "the installer is a plain root name", name);
  require(name != ".." && name != ".", "the installer is not a dot name", name);
  require(!opens_a_device(name), "the installer is not a device name", name);
  require(name.size() > 4 && name.ends_with(".exe"), "the installer ends in .exe", name);
  return 0;
}
