#pragma once

// The application menu: submenus of the shell's predefined items. Each item does what its kind
// does in the shell; the application gives only texts.

#include <optional>
#include <string>
#include <vector>

namespace ovisk::shell {

// Identifiers the shell reserves for the Window and Help submenus.
inline constexpr const char* kWindowSubmenuId = "__WINDOW_SUBMENU__";
inline constexpr const char* kHelpSubmenuId = "__HELP_SUBMENU__";

enum class PredefinedItem {
  kSeparator,
  kCloseWindow,  // a close request to the window
  kQuit,         // ends the event loop at once with exit code 0, without an exit request
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
  kMinimize,
  kMaximize,
  kAbout,  // a dialog with the About information
};

struct AboutMetadata {
  std::string name;
  std::string version;
  std::optional<std::string> copyright;
  std::vector<std::string> authors;
};

struct MenuItem {
  PredefinedItem kind = PredefinedItem::kSeparator;
  std::string text;
  std::optional<AboutMetadata> about;  // kAbout only
};

struct Submenu {
  std::string id;
  std::string title;
  bool enabled = true;
  std::vector<MenuItem> items;
};

struct Menu {
  std::vector<Submenu> submenus;
};

// A fresh identifier for a submenu, unique within the process.
std::string new_menu_id();

}  // namespace ovisk::shell
