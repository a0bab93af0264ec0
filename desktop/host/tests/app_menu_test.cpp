/*
 * Tests that build_app_menu gives four submenus with their predefined items in order. It also
 * checks the fixed ids of the Window and Help submenus, the About data, and the titles in the UI
 * language, with English when the code is not known.
 */
#include "app/app_menu.h"

#include <gtest/gtest.h>

namespace ovisk::host {
namespace {

using shell::PredefinedItem;

// Only the name and version of this identity show up in the About item.
ApplicationIdentity identity() {
  return {"ovisk", *SemVer::parse("0.18.0"), "The ovisk contributors", "ovisk", "ovisk-desktop"};
}

TEST(AppMenu, HasFourSubmenusOfPredefinedItemsInOrder) {
  auto menu = build_app_menu(identity(), "en");
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->submenus.size(), 4u);
  struct Want {
    const char* title;
    std::vector<std::pair<PredefinedItem, const char*>> items;
  };
  const Want want[] = {
      {"File", {{PredefinedItem::kCloseWindow, "Close Window"}, {PredefinedItem::kQuit, "Quit ovisk"}}},
      {"Edit",
       {{PredefinedItem::kUndo, "Undo"},
        {PredefinedItem::kRedo, "Redo"},
        {PredefinedItem::kSeparator, ""},
        {PredefinedItem::kCut, "Cut"},
        {PredefinedItem::kCopy, "Copy"},
        {PredefinedItem::kPaste, "Paste"},
        {PredefinedItem::kSelectAll, "Select All"}}},
      {"Window",
       {{PredefinedItem::kMinimize, "Minimize"},
        {PredefinedItem::kMaximize, "Maximize"},
        {PredefinedItem::kCloseWindow, "Close Window"}}},
      {"Help", {{PredefinedItem::kAbout, "About ovisk"}}},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& sub = menu->submenus[i];
    EXPECT_EQ(sub.title, want[i].title);
    EXPECT_TRUE(sub.enabled);
    // Stops the submenu's item loop when the counts differ, so the indexing below stays in range.
    ASSERT_EQ(sub.items.size(), want[i].items.size()) << sub.title;
    for (std::size_t j = 0; j < sub.items.size(); ++j) {
      EXPECT_EQ(sub.items[j].kind, want[i].items[j].first) << sub.title << " " << j;
      EXPECT_EQ(sub.items[j].text, want[i].items[j].second) << sub.title << " " << j;
    }
  }
  // Only Window and Help have fixed ids; File and Edit just need to differ.
  EXPECT_EQ(menu->submenus[2].id, shell::kWindowSubmenuId);
  EXPECT_EQ(menu->submenus[3].id, shell::kHelpSubmenuId);
  EXPECT_NE(menu->submenus[0].id, menu->submenus[1].id);

  const auto& about = menu->submenus[3].items[0].about;
  ASSERT_TRUE(about);
  EXPECT_EQ(about->name, "ovisk");
  EXPECT_EQ(about->version, "0.18.0");
  EXPECT_FALSE(about->copyright);
  EXPECT_TRUE(about->authors.empty());
}

TEST(AppMenu, IsTitledInTheUiLanguage) {
  auto ja = build_app_menu(identity(), "ja");
  ASSERT_TRUE(ja);
  std::vector<std::string> titles;
  for (const auto& sub : ja->submenus) titles.push_back(sub.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"ファイル", "編集", "ウインドウ", "ヘルプ"}));
  EXPECT_EQ(ja->submenus[3].items[0].text, "ovisk について");
  // A regional code is not one of the languages: English.
  EXPECT_EQ(build_app_menu(identity(), "de-DE")->submenus[0].title, "File");
  // A bare language code is known: "de" gives the German text for the quit item.
  EXPECT_EQ(build_app_menu(identity(), "de")->submenus[0].items[1].text, "ovisk beenden");
}

}  // namespace
}  // namespace ovisk::host
