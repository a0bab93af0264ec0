#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"

namespace ovisk::platform {

namespace fs = std::filesystem;

// The path as UTF-8, or nullopt when it is not valid Unicode.
std::optional<std::string> path_to_utf8(const fs::path& path);
// The path as UTF-8 with anything invalid replaced by U+FFFD (for messages).
std::string path_display(const fs::path& path);
// The path's text without loss: UTF-8 where valid, with POSIX's raw bytes or Windows' unpaired
// surrogates (as three-byte sequences) kept. `path_from_utf8` turns it back into the same path.
std::string path_text(const fs::path& path);
fs::path path_from_utf8(std::string_view text);

// Canonical form through the file system (links resolved; the path must exist). Windows gives the
// verbatim form with its "\\?\" prefix.
Result<fs::path> canonicalize(const fs::path& path);
// Windows: a verbatim drive path ("\\?\C:\...") without its prefix, a verbatim UNC path
// ("\\?\UNC\...") as the ordinary UNC path, anything else as it is (a current folder or the
// shell cannot take the verbatim form). POSIX: the path as it is.
fs::path plain_path(const fs::path& path);

// The user's local application-data folder (Windows: FOLDERID_LocalAppData; POSIX: the XDG data
// home, else HOME/.local/share).
Result<fs::path> local_app_data_dir();
// The user's profile folder (Windows: FOLDERID_Profile; POSIX: HOME).
Result<fs::path> home_dir();
// This program's executable and the folder of its resources (the executable's folder).
Result<fs::path> current_exe();
Result<fs::path> resource_dir();

}  // namespace ovisk::platform
