/*
 * Reads and changes this process's environment through getenv, setenv and unsetenv. An empty
 * optional removes the variable, and setenv replaces any existing value.
 */
#include "ovisk/platform/environment.h"

#include <cstdlib>
#include <string>

namespace ovisk::platform {

std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void set_env(std::string_view name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(std::string(name).c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(std::string(name).c_str());
  }
}

}  // namespace ovisk::platform
