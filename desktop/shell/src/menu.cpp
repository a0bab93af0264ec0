/*
 * Numbers menu ids menu-1, menu-2 and on, atomically across threads.
 */
#include "ovisk/shell/menu.h"

#include <atomic>

namespace ovisk::shell {

std::string new_menu_id() {
  static std::atomic<unsigned> next{1};
  return "menu-" + std::to_string(next++);
}

}  // namespace ovisk::shell
