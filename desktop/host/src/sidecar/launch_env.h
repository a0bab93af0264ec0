#pragma once

// Where things are and what a sidecar is given: its executable, the install id, the loopback port
// candidates and the tool search path ("--gui-path"). The configuration directory it is given is
// resolved in state/config_dir.h.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ovisk/base/error.h"
#include "state/config_dir.h"
#include "state/host_paths.h"

namespace ovisk::host {

Result<fs::path> resolve_sidecar_executable(const HostPaths& paths);

std::string derive_install_id(std::string_view identifier);
std::string slugify_chars(std::string_view text);
std::array<std::uint16_t, 33> loopback_port_candidates(std::string_view install_id);

Result<std::string> assemble_gui_path(const HostPaths& paths);
void push_unique_path(std::vector<std::string>& list, std::string path, PathStyle style = kNativePathStyle);

// The pieces, pure.
// Splits a PATH value: ";" with double-quoted parts (quotes removed) on Windows, ":" on POSIX.
std::vector<std::string> split_path_list(std::string_view value, PathStyle style);
// Joins with ";" (an entry holding ";" is quoted; one holding a double quote fails) or ":".
Result<std::string> join_path_list(const std::vector<std::string>& entries, PathStyle style);

}  // namespace ovisk::host
