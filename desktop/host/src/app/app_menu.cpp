/*
 * Builds the four-menu bar from the shell's predefined items, with each title and item looked up
 * by label key in the UI language. File and Edit get fresh menu ids, while Window and Help take
 * the shell's fixed ids.
 */
#include "app/app_menu.h"

#include "state/labels.h"

namespace ovisk::host {

Result<shell::Menu> build_app_menu(const ApplicationIdentity& identity, std::string_view language) {
  using shell::PredefinedItem;
  auto item = [&](PredefinedItem kind, std::string_view key) {
    return shell::MenuItem{kind, std::string(label(language, key)), std::nullopt};
  };
  auto title = [&](std::string_view key) { return std::string(label(language, key)); };

  // The configuration names no publisher and no copyright: the About box shows neither.
  shell::MenuItem about = item(PredefinedItem::kAbout, "menu_about");
  // The version is turned into text here, and the About item is moved into the Help menu below.
  about.about = shell::AboutMetadata{identity.name, identity.version.to_string(), std::nullopt, {}};

  shell::Menu menu;
  // Close Window appears under both File and Window. The separator has an empty title and no label
  // lookup.
  menu.submenus = {
      {shell::new_menu_id(), title("menu_file"), true,
       {item(PredefinedItem::kCloseWindow, "menu_close_window"), item(PredefinedItem::kQuit, "menu_quit")}},
      {shell::new_menu_id(), title("menu_edit"), true,
       {item(PredefinedItem::kUndo, "menu_undo"), item(PredefinedItem::kRedo, "menu_redo"),
        shell::MenuItem{PredefinedItem::kSeparator, "", std::nullopt}, item(PredefinedItem::kCut, "menu_cut"),
        item(PredefinedItem::kCopy, "menu_copy"), item(PredefinedItem::kPaste, "menu_paste"),
        item(PredefinedItem::kSelectAll, "menu_select_all")}},
      {shell::kWindowSubmenuId, title("menu_window"), true,
       {item(PredefinedItem::kMinimize, "menu_minimize"), item(PredefinedItem::kMaximize, "menu_maximize"),
        item(PredefinedItem::kCloseWindow, "menu_close_window")}},
      {shell::kHelpSubmenuId, title("menu_help"), true, {std::move(about)}},
  };
  // No step here returns an error, so the result is always this menu.
  return menu;
}

}  // namespace ovisk::host
