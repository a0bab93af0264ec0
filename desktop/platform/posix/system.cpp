/*
 * Answers process-id and locale queries on POSIX, where no user locale name is reported.
 */
#include "ovisk/platform/system.h"

#include <unistd.h>

namespace ovisk::platform {

std::optional<std::string> user_default_locale_name() { return std::nullopt; }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace ovisk::platform
