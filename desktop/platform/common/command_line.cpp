#include "ovisk/platform/process.h"

namespace ovisk::platform {

void append_command_line_arg(std::string& command_line, std::string_view item) {
  if (!item.empty() && item.find_first_of(" \t\"") == std::string_view::npos) {
    command_line += item;
    return;
  }
  // Backslashes are literal unless they precede a double quote: there they are doubled, and the
  // quote itself is escaped; before the closing quote they are doubled too.
  command_line += '"';
  std::size_t backslashes = 0;
  for (char c : item) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      command_line.append(2 * backslashes + 1, '\\');
      command_line += '"';
      backslashes = 0;
    } else {
      command_line.append(backslashes, '\\');
      command_line += c;
      backslashes = 0;
    }
  }
  command_line.append(2 * backslashes, '\\');
  command_line += '"';
}

std::string build_command_line(std::string_view program, std::span<const std::string> args) {
  std::string out;
  append_command_line_arg(out, program);
  for (const auto& arg : args) {
    out += ' ';
    append_command_line_arg(out, arg);
  }
  return out;
}

}  // namespace ovisk::platform
