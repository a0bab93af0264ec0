/*
 * Starts the installer as a detached process in its own folder, with its parameter text split at
 * spaces into separate arguments.
 */
#include "installer_process.h"

#include <vector>

namespace ovisk::updater_helper {
namespace {

// Runs of spaces give no empty pieces, so "a  b c" gives ["a", "b", "c"]; quotes get no special
// meaning, and empty text gives no arguments.
std::vector<std::string> split_at_spaces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<platform::DetachedProcess> run_hidden_program(const fs::path& program, const std::string& parameters) {
  // A bare file name has no parent, so it runs from ".".
  const fs::path dir = program.has_parent_path() ? program.parent_path() : fs::path(".");
  auto started = platform::DetachedProcess::start(program, split_at_spaces(parameters), dir);
  if (!started) return fail(std::move(started.error()).context("launch NSIS updater"));
  return started;
}

}  // namespace ovisk::updater_helper
