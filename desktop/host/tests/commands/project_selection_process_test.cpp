// Choosing the project with a real runtime (the stand-in sidecar) and a host without windows: the
// bootstrap page's choice starts the runtime for the resolved folder before it is saved, and a
// choice from the runtime's page reaches the sidecar, which must echo it, before it is saved.
#include <gtest/gtest.h>

#include "command_harness.h"
#include "ovisk/platform/files.h"
#include "ovisk/testing/stand_in.h"
#include "sidecar/lifecycle.h"
#include "state/labels.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::kBootstrapPage;

class ProjectSelectionProcessTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    env_.set("OVISK_DESKTOP_SIDECAR", platform::path_text(ovisk::testing::stand_in_sidecar_path()));
    env_.set("OVISK_CONFIG_DIR", std::nullopt);
    fs::create_directories(first_);
    fs::create_directories(second_);
    testing::give_own_port(state());
    script({});
  }
  void TearDown() override { (void)force_stop_sidecar(app_); }

  void script(json extra) {
    extra["report"] = platform::path_text(report_);
    if (!extra.contains("http")) extra["http"] = json::object();
    env_.set(ovisk::testing::kStandInScriptVariable,
             platform::path_text(ovisk::testing::write_script(tmp_ / "script.json", extra)));
  }
  json report() { return ovisk::testing::read_report(report_); }
  std::vector<json> received(const std::string& type) {
    std::vector<json> out;
    for (const auto& m : report().value("received", json::array())) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  std::uint32_t sidecar_pid() {
    auto r = ovisk::testing::wait_for_report(report_, [](const json& j) { return j.contains("pid"); }, 10s);
    return r ? r->value("pid", 0u) : 0u;
  }
  RuntimePhase phase() {
    std::lock_guard lock(state().runtime_lock);
    return state().runtime.phase;
  }
  PickerState picker_state() {
    std::lock_guard lock(state().runtime_lock);
    return state().runtime.picker.state;
  }
  void choose(const fs::path& folder) {
    app_->answer_folder = [folder](const std::string&) -> Result<std::optional<fs::path>> { return folder; };
  }
  // A running sidecar for the first project, whose page is the caller.
  std::string run_sidecar_for_first_project() {
    set_project(first_);
    auto port = start_sidecar_unless_busy(app_, first_, false);
    EXPECT_TRUE(port) << (port ? "" : port.error().chain());
    return port ? format_loopback_url(*port) + "settings" : "";
  }
  fs::path canonical(const fs::path& p) { return *platform::canonicalize(p); }

  testing::EnvGuard env_;
  fs::path first_ = tmp_ / "first project";
  fs::path second_ = tmp_ / "second project";
  fs::path report_ = tmp_ / "report.json";
};

TEST_F(ProjectSelectionProcessTest, TheBootstrapChoiceStartsTheRuntimeForTheResolvedFolderThenSavesIt) {
  {
    std::lock_guard lock(state().runtime_lock);
    state().runtime.webview_compatible = true;
  }
  fs::path chosen = second_;
#ifndef _WIN32
  fs::create_directory_symlink(second_, tmp_ / "link to second");
  chosen = tmp_ / "link to second";
#endif
  choose(chosen);
  std::shared_ptr<testing::FakeCaller> caller;
  Answer a = call("select_project_directory", "{\"bootstrapOperationId\": " + json(bootstrap_id()).dump() + "}",
                  kBootstrapPage, &caller);
  const std::string path = platform::path_text(canonical(second_));
  ASSERT_EQ(a.value, json({{"path", path}}).dump()) << a.error.value_or("");
  // The runtime was started for the resolved folder, the page sent to it, and the folder saved.
  const json args = report()["args"];
  auto cwd = std::find(args.begin(), args.end(), "--default-project-cwd");
  ASSERT_NE(cwd, args.end());
  EXPECT_EQ(*(cwd + 1), path);
  EXPECT_EQ(phase(), RuntimePhase::kRunning);
  ASSERT_EQ(caller->navigated().size(), 1u);
  EXPECT_EQ(caller->navigated()[0], *state().runtime.origin);
  EXPECT_EQ(recent_project(), canonical(second_));
  auto saved = parse_host_state(*platform::read_file(state().dirs.windows / kHostStateFileName));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->recent_project, canonical(second_));
  // A second choice from the bootstrap page meets a runtime that is running.
  Answer busy = call("select_project_directory", "{\"bootstrapOperationId\": " + json(bootstrap_id()).dump() + "}",
                     kBootstrapPage);
  EXPECT_EQ(busy.error, "Desktop sidecar lifecycle is busy");
}

TEST_F(ProjectSelectionProcessTest, TheRuntimesChoiceIsSavedOnlyWhenTheSidecarEchoesIt) {
  const std::string other_id = "3b9f0c1e-7a5d-4e2b-9c8f-1d2e3f4a5b6c";
  struct Case {
    const char* what;
    json answer;  // the stand-in's answer; null: it echoes the request
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"echoed", nullptr, std::nullopt},
      {"refused", {{"type", "default-project-set"}, {"error", "not a project: no access"}},
       "Desktop sidecar rejected the selected project: not a project: no access"},
      {"another path", {{"type", "default-project-set"}, {"path", "/elsewhere"}},
       "Desktop project picker acknowledgement does not match the active operation"},
      // Not an answer to this exchange at all: it waits out its 10 seconds.
      {"another picker operation", {{"type", "default-project-set"}, {"pickerOperationId", other_id}},
       "wait for Desktop sidecar control response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json answers = json::object();
    if (!c.answer.is_null()) answers["set-default-project"] = c.answer;
    script({{"answers", answers}});
    const std::string page = run_sidecar_for_first_project();
    choose(second_);
    Answer a = call("select_project_directory", "{}", page);
    const std::string path = platform::path_text(canonical(second_));
    const auto sent = received("set-default-project");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], path);
    EXPECT_EQ(sent[0]["sourceGeneration"], *current_sidecar_generation(state()));
    EXPECT_EQ(a.error, c.error);
    if (!c.error) {
      EXPECT_EQ(a.value, json({{"path", path}}).dump());
      EXPECT_EQ(recent_project(), canonical(second_));
      set_project(first_);
    } else {
      EXPECT_EQ(recent_project(), first_);
    }
    // The slot is free again and the runtime runs on.
    EXPECT_EQ(picker_state(), PickerState::kNone);
    EXPECT_EQ(phase(), RuntimePhase::kRunning);
    ASSERT_TRUE(force_stop_sidecar(app_));
  }
}

TEST_F(ProjectSelectionProcessTest, AProjectThatCannotBeSavedStopsTheRuntimeAndShowsRecovery) {
  const std::string page = run_sidecar_for_first_project();
  const std::uint32_t pid = sidecar_pid();
  // "host-state.json" is replaced by a folder: the save fails after the sidecar took the project.
  const fs::path file = state().dirs.windows / kHostStateFileName;
  fs::remove(file);
  fs::create_directories(file / "blocked");
  choose(second_);
  Answer a = call("select_project_directory", "{}", page);
  const std::string failed(label("en", "project_persist_failed"));
  EXPECT_EQ(a.error, failed);
  EXPECT_EQ(received("set-default-project").size(), 1u);
  EXPECT_EQ(recent_project(), first_);
  EXPECT_TRUE(ovisk::testing::process_ends_within(pid, 5s));
  EXPECT_EQ(phase(), RuntimePhase::kStopped);
  EXPECT_EQ(picker_state(), PickerState::kNone);
  ASSERT_FALSE(app_->navigations().empty());
  const std::string recovery = app_->navigations().back();
  EXPECT_NE(recovery.find("mode=recovery"), std::string::npos) << recovery;
  EXPECT_EQ(form_query_value(recovery, "error"), failed);
}

// On the bootstrap road the start itself writes "host-state.json" (the generation, the healthy
// port), so the file cannot simply be blocked: the state is filled up to its bound instead, so that
// the writes of the start fit and only the one that adds the chosen folder does not.
TEST_F(ProjectSelectionProcessTest, ABootstrapChoiceThatCannotBeSavedStopsTheRuntimeItStarted) {
  {
    std::lock_guard lock(state().runtime_lock);
    state().runtime.webview_compatible = true;
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state().host_state_lock);
    HostState full = state().host_state;
    full.recent_project = canonical(second_);
    full.dismissed_update_version = "";
    const std::size_t size = format_host_state(full)->size();
    ASSERT_LT(size, kHostStateMaxBytes);
    // With its final newline, the file that names the folder is one byte over.
    full.dismissed_update_version = std::string(kHostStateMaxBytes - size, 'x');
    ASSERT_EQ(format_host_state(full)->size() + 1, kHostStateMaxBytes + 1);
    state().host_state.dismissed_update_version = full.dismissed_update_version;
    generation = state().host_state.next_sidecar_generation;
  }
  choose(second_);
  std::shared_ptr<testing::FakeCaller> caller;
  Answer a = call("select_project_directory", "{\"bootstrapOperationId\": " + json(bootstrap_id()).dump() + "}",
                  kBootstrapPage, &caller);
  const std::string failed(label("en", "project_persist_failed"));
  EXPECT_EQ(a.error, failed);
  // The runtime was started for the folder, and stopped when the folder could not be saved.
  const json args = report()["args"];
  auto cwd = std::find(args.begin(), args.end(), "--default-project-cwd");
  ASSERT_NE(cwd, args.end());
  EXPECT_EQ(*(cwd + 1), platform::path_text(canonical(second_)));
  EXPECT_TRUE(ovisk::testing::process_ends_within(sidecar_pid(), 5s));
  EXPECT_EQ(phase(), RuntimePhase::kStopped);
  EXPECT_EQ(recent_project(), std::nullopt);
  auto saved = parse_host_state(*platform::read_file(state().dirs.windows / kHostStateFileName));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->recent_project, std::nullopt);
  EXPECT_EQ(saved->next_sidecar_generation, generation + 1) << "the start's own write did not fit";
  // The page stays where it was; the window shows the recovery page and why.
  EXPECT_TRUE(caller->navigated().empty());
  ASSERT_FALSE(app_->navigations().empty());
  const std::string recovery = app_->navigations().back();
  EXPECT_NE(recovery.find("mode=recovery"), std::string::npos) << recovery;
  EXPECT_EQ(form_query_value(recovery, "error"), failed);
}

TEST_F(ProjectSelectionProcessTest, AChoiceOutlivedByItsRuntimeIsNotSaved) {
  const std::string page = run_sidecar_for_first_project();
  // While the picker is open the runtime is restarted under it.
  app_->answer_folder = [&](const std::string&) -> Result<std::optional<fs::path>> {
    EXPECT_TRUE(force_stop_sidecar(app_));
    EXPECT_TRUE(start_sidecar_unless_busy(app_, first_, false));
    return std::optional<fs::path>(second_);
  };
  Answer a = call("select_project_directory", "{}", page);
  EXPECT_EQ(a.error, "Desktop project picker is no longer active");
  EXPECT_EQ(recent_project(), first_);
  EXPECT_TRUE(received("set-default-project").empty());
  // A second picker while one waits for its answer is refused.
  std::string again;
  {
    std::lock_guard lock(state().runtime_lock);
    again = *state().runtime.origin;
    state().runtime.picker = ProjectPickerSlot{"22222222-2222-4222-8222-222222222222", 1, PickerState::kInterrupted};
  }
  EXPECT_EQ(call("select_project_directory", "{}", again).error, "a Desktop project picker is already active");
}

// A folder whose name is not Unicode: raw bytes that are not UTF-8, or an unpaired surrogate on
// Windows. Nullopt where the file system takes no such name.
std::optional<fs::path> non_unicode_folder(const fs::path& root) {
#ifdef _WIN32
  const fs::path folder = root / fs::path(std::wstring(L"bad \xD800 name"));
#else
  const fs::path folder = root / "bad \xff name";
#endif
  std::error_code ec;
  if (!fs::create_directory(folder, ec)) return std::nullopt;
  return folder;
}

TEST_F(ProjectSelectionProcessTest, AFolderNotNamedInUnicodeIsRefusedBeforeAnyRuntimeHearsOfIt) {
  const auto folder = non_unicode_folder(tmp_.path());
  if (!folder) GTEST_SKIP() << "the file system takes no name outside Unicode";
  const std::string refused = "selected project path is not valid Unicode";
  choose(*folder);

  // From the bootstrap page: no runtime is started.
  {
    std::lock_guard lock(state().runtime_lock);
    state().runtime.webview_compatible = true;
  }
  std::shared_ptr<testing::FakeCaller> caller;
  Answer a = call("select_project_directory", "{\"bootstrapOperationId\": " + json(bootstrap_id()).dump() + "}",
                  kBootstrapPage, &caller);
  EXPECT_EQ(a.error, refused);
  EXPECT_FALSE(fs::exists(report_)) << "a sidecar was started";
  EXPECT_EQ(phase(), RuntimePhase::kStopped);
  EXPECT_TRUE(caller->navigated().empty());
  EXPECT_EQ(recent_project(), std::nullopt);
  {
    std::lock_guard lock(state().runtime_lock);
    EXPECT_EQ(state().runtime.bootstrap_picker, std::nullopt);
  }

  // From the runtime's page: the running sidecar is told nothing.
  const std::string page = run_sidecar_for_first_project();
  EXPECT_EQ(call("select_project_directory", "{}", page).error, refused);
  EXPECT_TRUE(received("set-default-project").empty());
  EXPECT_EQ(recent_project(), first_);
  EXPECT_EQ(picker_state(), PickerState::kNone);
  EXPECT_EQ(phase(), RuntimePhase::kRunning);
}

TEST_F(ProjectSelectionProcessTest, ACallerThatNavigatesDuringItsCallIsTakenAsItsCheckSawIt) {
  const std::string page = run_sidecar_for_first_project();
  choose(second_);
  // Checked as the bootstrap page, which has no operation id to give: refused, whatever the page
  // shows by the time a second look would come.
  for (const std::string& then : {std::string("about:blank"), page}) {
    auto caller = std::make_shared<testing::FakeCaller>(std::vector<std::string>{kBootstrapPage, then});
    EXPECT_EQ(call("select_project_directory", "{}", caller).error, "bootstrap operation is required") << then;
    EXPECT_EQ(caller->reads(), 1u) << then;
  }
  EXPECT_TRUE(app_->folder_titles().empty());
  EXPECT_TRUE(received("set-default-project").empty());
  EXPECT_EQ(recent_project(), first_);
  EXPECT_EQ(picker_state(), PickerState::kNone);
  {
    std::lock_guard lock(state().runtime_lock);
    EXPECT_EQ(state().runtime.bootstrap_picker, std::nullopt);
  }
  // Checked as the runtime's page, it takes the runtime's road although it shows the bootstrap
  // page afterwards.
  auto caller = std::make_shared<testing::FakeCaller>(std::vector<std::string>{page, kBootstrapPage});
  const std::string path = platform::path_text(canonical(second_));
  EXPECT_EQ(call("select_project_directory", "{}", caller).value, json({{"path", path}}).dump());
  EXPECT_EQ(received("set-default-project").size(), 1u);
  EXPECT_EQ(recent_project(), canonical(second_));
  EXPECT_TRUE(caller->navigated().empty());
}

}  // namespace
}  // namespace ovisk::host
