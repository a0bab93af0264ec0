#pragma once

// The application menu: File, Edit, Window and Help, of the shell's predefined items, titled in
// the UI language.

#include <string_view>

#include "context/application_context.h"
#include "ovisk/base/error.h"
#include "ovisk/shell/menu.h"

namespace ovisk::host {

Result<shell::Menu> build_app_menu(const ApplicationIdentity& identity, std::string_view language);

}  // namespace ovisk::host
