/*
 * Handles paths as the native byte strings they are. Converting from UTF-8 only copies, and
 * converting to UTF-8 only checks the bytes. Folders are taken from HOME and XDG_DATA_HOME, and
 * the program's location from /proc/self/exe.
 */
#include "ovisk/platform/paths.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "ovisk/base/text.h"
#include "ovisk/platform/environment.h"
#include "ovisk/platform/os_error.h"

namespace ovisk::platform {

std::optional<std::string> path_to_utf8(const fs::path& path) {
  // A name that is not valid UTF-8 gives nullopt instead of altered text.
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

std::string path_display(const fs::path& path) { return to_valid_utf8(path.native()); }

std::string path_text(const fs::path& path) { return path.native(); }

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

Result<fs::path> canonicalize(const fs::path& path) {
  // With a null buffer, realpath allocates the result, which is freed once it is copied. A path
  // that does not exist fails.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(last_os_error());
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

Result<fs::path> home_dir() {
  auto home = get_env("HOME");
  // HOME counts only when it is set and absolute.
  if (!home || home->empty() || (*home)[0] != '/') return fail("could not determine the home directory");
  return fs::path(*home);
}

Result<fs::path> local_app_data_dir() {
  // XDG: a relative XDG_DATA_HOME is invalid and ignored.
  if (auto xdg = get_env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return fs::path(*xdg);
  }
  OVISK_TRY_ASSIGN(fs::path home, home_dir());
  return home / ".local" / "share";
}

Result<fs::path> current_exe() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(last_os_error().context("locate the running program"));
  // readlink adds no terminating zero, so the buffer is cut to the length it returned.
  buf.resize(static_cast<std::size_t>(n));
  return fs::path(buf);
}

// Resources are looked for in the folder of the running program.
Result<fs::path> resource_dir() {
  OVISK_TRY_ASSIGN(fs::path exe, current_exe());
  return exe.parent_path();
}

fs::path plain_path(const fs::path& path) { return path; }

}  // namespace ovisk::platform
