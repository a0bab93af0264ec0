// The runtime's life with real sidecar processes (the stand-in) and a host without windows: a
// close flow whose sidecar died and was replaced while its dialog was open leaves the newer run
// alone, a sidecar that floods its pipe is ended, the project handshake accepts only an answer
// that echoes the request, and a quit while a keeper of the Job is stopped leaves no process of
// the run.
#include <gtest/gtest.h>

#include <future>

#include "../fake_host_app.h"
#include "ovisk/testing/stand_in.h"
#include "sidecar/lifecycle.h"
#include "state/labels.h"

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class LifecycleProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("OVISK_DESKTOP_SIDECAR", platform::path_text(ovisk::testing::stand_in_sidecar_path()));
    env_.set("OVISK_CONFIG_DIR", std::nullopt);
    fs::create_directories(project_);
    app_ = std::make_shared<testing::FakeHostApp>(tmp_.path());
    testing::give_own_port(*app_->state());
  }
  void TearDown() override {
    // Nothing of a run outlives the test.
    (void)force_stop_sidecar(app_);
  }

  void script(json extra) {
    extra["report"] = platform::path_text(report_);
    if (!extra.contains("http")) extra["http"] = json::object();
    env_.set(ovisk::testing::kStandInScriptVariable,
             platform::path_text(ovisk::testing::write_script(tmp_ / "script.json", extra)));
  }
  std::uint32_t sidecar_pid() {
    auto r = ovisk::testing::wait_for_report(report_, [](const json& j) { return j.contains("pid"); }, 10s);
    return r ? r->value("pid", 0u) : 0u;
  }
  RuntimePhase phase() {
    std::lock_guard lock(app_->state()->runtime_lock);
    return app_->state()->runtime.phase;
  }

  testing::TempDir tmp_;
  testing::EnvGuard env_;
  fs::path project_ = tmp_ / "project";
  fs::path report_ = tmp_ / "report.json";
  std::shared_ptr<testing::FakeHostApp> app_;
};

TEST_F(LifecycleProcessTest, ACloseFlowThatOutlivedItsSidecarLeavesTheNewerRunAlone) {
  const json busy = {{"type", "close-state"}, {"activeWorkCount", 1}};
  for (std::size_t choice : {0u, 1u}) {  // wait, force quit
    SCOPED_TRACE(choice == 0 ? "wait" : "force quit");
    script({{"answers", {{"prepare-close", busy}, {"close-status", busy}}}});
    ASSERT_TRUE(start_sidecar_unless_busy(app_, project_, false));
    const std::uint32_t first = sidecar_pid();
    std::uint32_t second = 0;
    std::uint64_t newer = 0;

    // While the dialog is open the sidecar dies, the watcher ends its run and a retry starts the
    // next generation; only then does the user answer.
    app_->answer_dialog = [&](const DialogRequest&) -> DialogAnswer {
      std::filesystem::remove(report_);
      ovisk::testing::kill_process(first);
      for (int i = 0; i < 200 && phase() != RuntimePhase::kExited; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(phase(), RuntimePhase::kExited);
      auto port = start_sidecar_unless_busy(app_, project_, false);
      EXPECT_TRUE(port) << (port ? "" : port.error().chain());
      second = sidecar_pid();
      newer = *current_sidecar_generation(*app_->state());
      return choice;
    };
    auto closed = request_close(app_, "quit");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Desktop sidecar changed while it was being closed");
    EXPECT_EQ(phase(), RuntimePhase::kRunning);
    EXPECT_EQ(current_sidecar_generation(*app_->state()).value_or(0), newer);
    EXPECT_FALSE(ovisk::testing::process_ends_within(second, 300ms)) << "the newer sidecar was stopped";
    app_->answer_dialog = nullptr;
    ASSERT_TRUE(force_stop_sidecar(app_));
    EXPECT_TRUE(ovisk::testing::process_ends_within(second, 5s));
  }
}

// "prepare-close" gets no answer: a sidecar that is gone ends its run with the recovery page; one
// that is still there runs on, and the user may force the stop.
TEST_F(LifecycleProcessTest, AFailedPrepareCloseEndsADeadRunOrOffersAForcedStop) {
  const std::string close_failed = std::string(label("en", "close_failed")) + "\n\n" +
                                   "wait for Desktop sidecar control response";
  struct Case {
    const char* what;
    json script;
    DialogAnswer answer;
    std::string expected;  // empty: success
    RuntimePhase phase;
    std::size_t dialogs;
  };
  const Case cases[] = {
      {"dies on prepare-close",
       {{"steps", {{{"do", "connect"}}, {{"do", "ready"}}, {{"do", "await"}, {"type", "prepare-close"}},
                   {{"do", "exit"}, {"code", 0}}}}},
       std::nullopt,
       "Desktop lifecycle cannot stop while another operation is in progress: Desktop sidecar control channel closed",
       RuntimePhase::kExited, 0},
      {"silent, the user returns", {{"answers", {{"prepare-close", nullptr}}}}, 1u, "Desktop close was cancelled",
       RuntimePhase::kRunning, 1},
      {"silent, the user forces the stop", {{"answers", {{"prepare-close", nullptr}}}}, 0u, "", RuntimePhase::kStopped,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(c.script);
    ASSERT_TRUE(start_sidecar_unless_busy(app_, project_, false));
    const std::uint32_t pid = sidecar_pid();
    const std::size_t dialogs_before = app_->dialogs().size();
    app_->answer_dialog = [&](const DialogRequest&) { return c.answer; };
    auto closed = request_close(app_, "restart");
    EXPECT_EQ(closed ? std::string() : closed.error().message(), c.expected);
    EXPECT_EQ(phase(), c.phase);
    const auto dialogs = app_->dialogs();
    ASSERT_EQ(dialogs.size() - dialogs_before, c.dialogs);
    if (c.dialogs > 0) {
      EXPECT_EQ(dialogs.back().message, close_failed);
      EXPECT_EQ(dialogs.back().buttons,
                (std::vector<std::string>{std::string(label("en", "force_quit")), std::string(label("en", "return_app"))}));
    }
    if (c.phase == RuntimePhase::kExited) {
      EXPECT_NE(app_->navigations().back().find("mode=recovery"), std::string::npos);
      EXPECT_TRUE(ovisk::testing::process_ends_within(pid, 5s));
    }
    if (c.phase == RuntimePhase::kStopped) {
      EXPECT_TRUE(ovisk::testing::process_ends_within(pid, 5s));
    }
    ASSERT_TRUE(force_stop_sidecar(app_));
  }
}

// A sidecar that sends unasked-for 1 MiB messages without end is taken for one whose pipe broke:
// its run ends with the recovery page, and nothing is left for a close to wait for.
TEST_F(LifecycleProcessTest, ASidecarFloodingItsPipeEndsItsRun) {
  script({{"steps", {{{"do", "connect"}}, {{"do", "ready"}}, {{"do", "flood"}, {"bytes", 1 << 20}}}}});
  ASSERT_TRUE(start_sidecar_unless_busy(app_, project_, false));
  const std::uint32_t pid = sidecar_pid();
  auto recovery_shown = [&] {
    const auto seen = app_->navigations();
    return !seen.empty() && seen.back().find("mode=recovery") != std::string::npos;
  };
  for (int i = 0; i < 1000 && !recovery_shown(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(recovery_shown());
  EXPECT_EQ(phase(), RuntimePhase::kExited);
  EXPECT_TRUE(ovisk::testing::process_ends_within(pid, 5s));
  std::lock_guard lock(app_->state()->sidecar_lock);
  EXPECT_EQ(app_->state()->sidecar, nullptr);
}

TEST_F(LifecycleProcessTest, ProjectHandshakeTakesOnlyAnAnswerThatEchoesTheRequest) {
  const std::string id = "3b9f0c1e-7a5d-4e2b-9c8f-1d2e3f4a5b6c";
  struct Case {
    const char* what;
    json answer;  // the stand-in's answer; the keys it leaves out are echoed from the request
    std::string expected;  // empty: success
  };
  const Case cases[] = {
      {"echoed", json(nullptr), ""},
      {"error null", {{"type", "default-project-set"}, {"error", nullptr}}, ""},
      {"another path", {{"type", "default-project-set"}, {"path", "/elsewhere"}},
       "Desktop project picker acknowledgement does not match the active operation"},
      {"refused", {{"type", "default-project-set"}, {"error", ""}}, "Desktop sidecar rejected the selected project: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json answers = json::object();
    if (!c.answer.is_null()) answers["set-default-project"] = c.answer;
    script({{"answers", answers}});
    ASSERT_TRUE(start_sidecar_unless_busy(app_, project_, false));
    const std::uint64_t generation = *current_sidecar_generation(*app_->state());
    // The stand-in echoes the identifiers and, unless its answer names one, the path.
    auto r = set_default_project(app_, project_, id, generation);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.expected);
    EXPECT_EQ(set_default_project(app_, project_, id, generation + 1).error().message(),
              "Desktop project picker belongs to a stale sidecar generation");
    ASSERT_TRUE(force_stop_sidecar(app_));
  }
  EXPECT_EQ(set_default_project(app_, project_, id, 1).error().message(), "Desktop sidecar is not running");
}

#ifndef _WIN32
// The live processes of a run, found by walking /proc: those of the outer keeper's session (the
// keepers, the sidecar and what stayed in its session) and those whose environment names the
// run's script (what took a session of its own). A zombie has ended.
std::vector<std::uint32_t> processes_of_run(std::uint32_t session, const std::string& marker) {
  std::vector<std::uint32_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    const auto stat = ovisk::testing::process_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
    const std::string nul(1, '\0');
    const auto environment = platform::read_file(entry.path() / "environ");
    const bool marked = environment && (nul + *environment).find(nul + marker + nul) != std::string::npos;
    if (stat->session == session || marked) found.push_back(pid);
  }
  return found;
}

// A keeper that is stopped when the host quits holds nothing up: the other keeper ends the tree,
// the host kills a keeper still there at the Job's end limit, and no process of the run is left,
// neither the keepers nor what left the sidecar's group or session.
TEST_F(LifecycleProcessTest, AQuitWithAStoppedKeeperLeavesNoProcessOfTheRun) {
  set_spawn_limits_for_testing({.job_end = 200ms});
  const std::shared_ptr<void> restore_limits(nullptr, [](void*) { set_spawn_limits_for_testing({}); });
  auto stat_of = [](std::uint32_t pid) {
    return ovisk::testing::process_stat(pid).value_or(ovisk::testing::ProcessStat{});
  };
  enum class Stopped { kOuter, kInner };
  const std::pair<const char*, Stopped> cases[] = {
      {"the outer keeper is stopped", Stopped::kOuter},
      {"the inner keeper is stopped", Stopped::kInner},
  };
  const json tree = {{{"do", "connect"}},
                     {{"do", "spawn_tree"}, {"shape", "group"}},
                     {{"do", "spawn_tree"}, {"shape", "setsid"}},
                     {{"do", "spawn_tree"}, {"shape", "daemon"}},
                     {{"do", "ready"}},
                     {{"do", "serve"}}};
  for (const auto& [what, stopped] : cases) {
    SCOPED_TRACE(what);
    std::filesystem::remove(report_);
    script({{"steps", tree}});
    ASSERT_TRUE(start_sidecar_unless_busy(app_, project_, false));
    const auto r = ovisk::testing::wait_for_report(
        report_, [](const json& j) { return j.contains("pid") && j["children"].size() == 6; }, 10s);
    ASSERT_TRUE(r);
    const std::uint32_t inner = stat_of(r->value("pid", 0u)).ppid;
    const std::uint32_t outer = stat_of(inner).ppid;
    ASSERT_EQ(stat_of(outer).session, outer);
    const std::string marker =
        std::string(ovisk::testing::kStandInScriptVariable) + "=" + platform::path_text(tmp_ / "script.json");
    // Two keepers, the sidecar and six processes below it.
    ASSERT_EQ(processes_of_run(outer, marker).size(), 9u);

    const std::uint32_t target = stopped == Stopped::kOuter ? outer : inner;
    ASSERT_TRUE(ovisk::testing::stop_process(target));

    ASSERT_TRUE(request_close(app_, "quit"));
    EXPECT_EQ(phase(), RuntimePhase::kStopped);
    std::vector<std::uint32_t> left = processes_of_run(outer, marker);
    for (int i = 0; i < 1000 && !left.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      left = processes_of_run(outer, marker);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the run are left, the first " << left.front();
    for (auto pid : left) ovisk::testing::kill_process(pid);
  }
}
#endif

}  // namespace
}  // namespace ovisk::host
