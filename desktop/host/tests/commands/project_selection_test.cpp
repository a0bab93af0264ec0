// Choosing the project directory, without a runtime to take it: the bootstrap page's checks in
// their order, the picker's title, a cancel that frees the picker again, and the chosen folder's
// canonical form and its checks. The runtime's side is in the process and window tests.
#include <gtest/gtest.h>

#include "command_harness.h"
#include "commands/project_selection.h"
#include "ovisk/platform/paths.h"
#include "sidecar/lifecycle.h"
#include "state/labels.h"

namespace ovisk::host {
namespace {

using testing::Answer;
using testing::kBootstrapPage;
using testing::kHealthyOrigin;

class ProjectSelectionTest : public testing::CommandTest {
 protected:
  void set_compatible(bool compatible) {
    std::lock_guard lock(state().runtime_lock);
    state().runtime.webview_compatible = compatible;
  }
  std::optional<std::string> bootstrap_picker() {
    std::lock_guard lock(state().runtime_lock);
    return state().runtime.bootstrap_picker;
  }
  Answer select(const std::optional<std::string>& id, const std::string& url = kBootstrapPage) {
    return call("select_project_directory",
                id ? "{\"bootstrapOperationId\": " + json::quote(*id) + "}" : std::string("{}"), url);
  }
};

TEST_F(ProjectSelectionTest, TheBootstrapPageIsCheckedInOrderBeforeThePickerOpens) {
  struct Case {
    const char* what;
    std::optional<std::string> id;  // "current" stands for the current id
    bool compatible;
    bool picker_open;
    std::string expected;
  };
  const Case cases[] = {
      {"no operation id", std::nullopt, false, true, "bootstrap operation is required"},
      {"an id of an earlier showing", "00000000-0000-4000-8000-000000000000", false, true, "stale bootstrap operation"},
      {"no passed web view check", "current", false, true, "WebView compatibility check has not passed"},
      {"a picker already open", "current", true, true, "a Desktop project picker is already active"},
  };
  for (const auto& c : cases) {
    set_compatible(c.compatible);
    {
      std::lock_guard lock(state().runtime_lock);
      if (c.picker_open) state().runtime.bootstrap_picker = "11111111-1111-4111-8111-111111111111";
    }
    const std::optional<std::string> id = c.id == "current" ? std::optional(bootstrap_id()) : c.id;
    EXPECT_EQ(select(id).error, c.expected) << c.what;
    EXPECT_TRUE(app_->folder_titles().empty()) << c.what;
    EXPECT_EQ(bootstrap_picker(), "11111111-1111-4111-8111-111111111111") << c.what;
  }
  // A loopback page needs no operation id but a running sidecar.
  set_origin(kHealthyOrigin);
  EXPECT_EQ(select(std::nullopt, kHealthyOrigin).error, "Desktop sidecar is not running");
  EXPECT_EQ(select(std::nullopt, "http://127.0.0.1:4101/").error,
            "command caller does not match the healthy Desktop origin");
  EXPECT_TRUE(app_->folder_titles().empty());
}

TEST_F(ProjectSelectionTest, ACancelledOrFailedChoiceFreesThePickerAndSavesNothing) {
  set_compatible(true);
  fs::create_directories(tmp_ / "real");
  testing::write_text(tmp_ / "a file", "not a folder");
  struct Case {
    const char* what;
    std::function<Result<std::optional<fs::path>>(const std::string&)> picker;
    std::optional<std::string> value;
    std::optional<std::string> error;  // empty text: any error
  };
  const Case cases[] = {
      {"cancelled", [](const std::string&) { return std::optional<fs::path>(); }, "null", std::nullopt},
      {"the picker failed", [](const std::string&) -> Result<std::optional<fs::path>> {
         return fail("the chosen folder is not a local path: sftp://host/x");
       },
       std::nullopt, "the chosen folder is not a local path: sftp://host/x"},
      {"a file", [&](const std::string&) { return std::optional<fs::path>(tmp_ / "a file"); }, std::nullopt,
       "selected project is not a directory"},
      {"a folder that is gone", [&](const std::string&) { return std::optional<fs::path>(tmp_ / "gone"); },
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    app_->answer_folder = c.picker;
    Answer a = select(bootstrap_id());
    EXPECT_EQ(a.value, c.value) << c.what;
    if (c.error && c.error->empty()) {
      EXPECT_TRUE(a.error) << c.what;
    } else {
      EXPECT_EQ(a.error, c.error) << c.what;
    }
    EXPECT_EQ(bootstrap_picker(), std::nullopt) << c.what << ": the picker can open again";
    EXPECT_EQ(recent_project(), std::nullopt) << c.what;
  }
  // The picker's title is the label in the UI language.
  ASSERT_EQ(app_->folder_titles().size(), 4u);
  EXPECT_EQ(app_->folder_titles()[0], label("en", "select_project"));
}

TEST_F(ProjectSelectionTest, ThePageShownAgainWhileThePickerIsOpenMakesTheChoiceStale) {
  set_compatible(true);
  fs::create_directories(tmp_ / "project");
  app_->answer_folder = [&](const std::string&) -> Result<std::optional<fs::path>> {
    show_bootstrap_page(app_, "recovery", std::string("stopped"));
    return std::optional<fs::path>(tmp_ / "project");
  };
  EXPECT_EQ(select(bootstrap_id()).error, "stale Desktop bootstrap picker completion");
  EXPECT_EQ(recent_project(), std::nullopt);
  std::lock_guard lock(state().runtime_lock);
  EXPECT_EQ(state().runtime.phase, RuntimePhase::kStopped);
}

TEST(ProjectSelectionText, IsCompactJsonOrNull) {
  EXPECT_EQ(serialize_project_selection(std::nullopt), "null");
  EXPECT_EQ(serialize_project_selection(ProjectSelection{"C:\\work\\\"q\"\n"}), R"({"path":"C:\\work\\\"q\"\n"})");
  EXPECT_EQ(require_bootstrap_operation_id(std::nullopt).error().message(), "bootstrap operation is required");
}

}  // namespace
}  // namespace ovisk::host
