// Starting real sidecars: the stand-in sidecar plays each part through its script.

#include "sidecar/sidecar_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <variant>

#include "../test_support.h"
#include "ovisk/host/app_config.h"
#include "ovisk/platform/paths.h"
#include "ovisk/testing/stand_in.h"
#include "sidecar/control_message.h"
#include "sidecar/launch_env.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ovisk::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ovisk::testing::read_report;
using ovisk::testing::wait_for_report;

// How long any process may take to end after the test has ended it.
constexpr auto kEndLimit = 10s;

// A script step is its extra fields with "do" set to the action, e.g. {"do":"send","message":...}.
json step(const char* what, json extra = json::object()) {
  extra["do"] = what;
  return extra;
}
json send(json message) { return step("send", {{"message", std::move(message)}}); }

class SpawnSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake host paths live in the temp folder, and the product folders are resolved from them.
    paths_.emplace(dir_.path());
    auto dirs = resolve_product_family_dirs(*paths_);
    ASSERT_TRUE(dirs) << dirs.error().chain();
    dirs_ = *dirs;
    project_ = dir_.path() / "my project";
    std::filesystem::create_directories(project_);
    env_.set("OVISK_DESKTOP_SIDECAR", platform::path_text(ovisk::testing::stand_in_sidecar_path()));
    // Clearing this makes the config folder come from the fake home, as .ovisk, which is what the
    // expected options check.
    env_.set("OVISK_CONFIG_DIR", std::nullopt);
    report_path_ = dir_.path() / "report.json";
  }

  void script(const json& steps, json extra = json::object()) {
    // Removing the old report keeps wait_for_report from taking an earlier run's report for this
    // one.
    std::error_code ec;
    std::filesystem::remove(report_path_, ec);
    extra["report"] = platform::path_text(report_path_);
    extra["steps"] = steps;
    env_.set(ovisk::testing::kStandInScriptVariable,
             platform::path_text(ovisk::testing::write_script(dir_.path() / "script.json", extra)));
  }

  Result<std::unique_ptr<SidecarProcess>> spawn(std::uint16_t port, std::uint64_t generation = 7,
                                                SpawnLimits limits = {}) {
    // The gui path string is passed straight through and comes back as the --gui-path value.
    return spawn_sidecar(*paths_, dirs_, project_, port, generation, "C:\\tools;C:\\Windows", limits);
  }

  // The report once the stand-in has written its pid (and `more` holds).
  json report(const std::function<bool(const json&)>& more = [](const json&) { return true; }) {
    // Waits up to 10 s for a report that has a pid and also satisfies more. On timeout it gives an
    // empty object, so value() calls fall back to their defaults.
    auto r = wait_for_report(report_path_, [&](const json& j) { return j.contains("pid") && more(j); }, 10s);
    EXPECT_TRUE(r) << "no report from the stand-in";
    return r ? *r : json::object();
  }
  // Gives 0 when no report arrived.
  std::uint32_t sidecar_pid() { return report().value("pid", 0u); }

  // The port the sidecars are asked for: this identity's own, not the 8766 that others may hold.
  const std::uint16_t port_ = ovisk::host::testing::own_loopback_port();
  ovisk::host::testing::TempDir dir_;
  ovisk::host::testing::EnvGuard env_;
  std::optional<ovisk::host::testing::FakeHostPaths> paths_;
  ProductFamilyDirs dirs_;
  std::filesystem::path project_;
  std::filesystem::path report_path_;
};

// Compares two paths through their canonical forms so that links or spelling differences do not
// matter. If canonicalization fails, the path is used as given.
std::string same_file_text(const std::filesystem::path& p) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(p, ec);
  return platform::path_text(ec ? p : canonical);
}

TEST_F(SpawnSidecarTest, StartsTheSidecarWithItsOptionsFoldersAndHandlesOnly) {
  json extra = json::object();
#ifdef _WIN32
  // An inheritable handle of the host that the sidecar must not receive.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // bInheritHandle is TRUE, so the handle would reach any child created with inheritance and no
  // handle list.
  HANDLE stray = CreateFileW((dir_.path() / "stray.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(stray, INVALID_HANDLE_VALUE);
  extra["probeHandles"] = {reinterpret_cast<std::uintptr_t>(stray)};
#endif
  script(json::array({step("connect"), step("ready"), step("serve")}), extra);

  auto sidecar = spawn(port_, 7);
  ASSERT_TRUE(sidecar) << sidecar.error().chain();
  EXPECT_EQ((*sidecar)->port, port_);
  EXPECT_EQ((*sidecar)->generation, 7u);
  const json r = report();

  const std::filesystem::path capture = dirs_.logs / "host-sidecar-7.log";
  const std::vector<std::string> args = r.at("args");
  // 30 arguments are the fifteen options, each a name and a value.
  ASSERT_EQ(args.size(), 30u);
  // Index 19 is the value of --control-pipe, the tenth option. It holds a UUID, so it is taken
  // from the actual arguments.
  const std::string pipe = args[19];
  const std::vector<std::string> expected = sidecar_command_args(SidecarOptions{
      .requested_port = port_,
      .install_id = derive_install_id(config::kIdentifier),
      .host_state_dir = dirs_.windows,
      .install_lock_dir = dirs_.install_locks,
      .runtime_dir = dirs_.runtime,
      .default_project_cwd = project_,
      .generation = 7,
      .control_pipe = pipe,
      .capture_path = capture,
      .config_dir = dir_.path() / "home" / ".ovisk",
      .log_dir = dirs_.logs,
      .gui_path = "C:\\tools;C:\\Windows",
      .tiktoken_cache_dir = dir_.path() / "resources" / std::string(kTokenizerCacheDir),
  });
  EXPECT_EQ(args, expected);
  // The pipe carries the host's pid and generation 7 before its UUID.
  const std::string pipe_prefix = "ovisk-desktop-" + std::to_string(platform::current_process_id()) + "-7-";
  EXPECT_NE(pipe.find(pipe_prefix), std::string::npos) << pipe;

  // The sidecar runs in the runtime folder, not the project folder.
  EXPECT_EQ(same_file_text(r.value("cwd", "")), same_file_text(dirs_.runtime));
  EXPECT_TRUE(r.value("stdinIsNull", false));
#ifdef _WIN32
  // The value names nothing there, or one of the sidecar's own handles, never the host's file.
  ASSERT_EQ(r.at("handles").size(), 1u);
  const json& probed = r["handles"][0]["path"];
  EXPECT_TRUE(probed.is_null() || probed.get<std::string>().find("stray.txt") == std::string::npos) << probed;
  CloseHandle(stray);
#else
  // Only descriptors 0, 1 and 2 may be open. 0 must be /dev/null, and 1 and 2 must both be the
  // capture log.
  json fds = json::array();
  for (const auto& h : r.at("handles")) fds.push_back(h["fd"]);
  EXPECT_EQ(fds, json::array({0, 1, 2})) << r["handles"].dump();
  for (const auto& h : r["handles"]) {
    const std::string target = h.value("target", "");
    EXPECT_EQ(target, h["fd"] == 0 ? "/dev/null" : same_file_text(capture)) << h.dump();
  }
#endif

  // Its output went to the capture log; requests reach it and it answers.
  auto answer = request_control_response(**sidecar, control_message("resume"), "resumed");
  EXPECT_TRUE(answer) << answer.error().chain();
  const std::string pid = std::to_string(r.value("pid", 0u));
  const auto log = platform::read_file(capture);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("stand-in sidecar " + pid + " started"), std::string::npos) << *log;
  EXPECT_NE(log->find("stand-in sidecar " + pid + " standard error"), std::string::npos) << *log;

  const std::uint32_t sidecar_pid = r.value("pid", 0u);
  // Dropping the SidecarProcess must end the process, within kEndLimit.
  sidecar->reset();
  EXPECT_TRUE(ovisk::testing::process_ends_within(sidecar_pid, kEndLimit));
}

json with_children_script() {
  return json::array({
      step("connect"),
      step("spawn_child"),
      send({{"type", "register-child-group"}, {"registrationId", 1}, {"sidecarGeneration", "$generation"},
            {"pgid", "$childPgid"}, {"kind", "bash"}}),
      step("await", {{"type", "child-group-registered"}}),
      step("spawn_child"),
      send({{"type", "complete-child-group"}, {"registrationId", 1}, {"sidecarGeneration", "$generation"},
            {"pgid", "$childPgid"}}),
      step("await", {{"type", "child-group-complete"}}),
      step("ready"),
      step("serve"),
  });
}

// The sidecar's pid comes first, followed by its children in report order.
std::vector<std::uint32_t> processes_of(const json& report) {
  std::vector<std::uint32_t> pids{report.value("pid", 0u)};
  for (const auto& child : report.at("children")) pids.push_back(child.value("pid", 0u));
  return pids;
}

TEST_F(SpawnSidecarTest, TerminatingTheJobEndsTheSidecarAndItsChildGroups) {
  script(with_children_script());
  auto sidecar = spawn(0, 3);
  ASSERT_TRUE(sidecar) << sidecar.error().chain();
  // Waits until both children exist, so every pid is known before the Job is ended.
  const json r = report([](const json& j) { return j["children"].size() == 2; });
  const json& received = r.at("received");
  ASSERT_EQ(received.size(), 2u) << received.dump();
  // The second child's own group was never registered: its completion is refused.
  EXPECT_EQ(received[0], json({{"type", "child-group-registered"}, {"registrationId", 1}, {"sidecarGeneration", 3}}));
  EXPECT_EQ(received[1], json({{"type", "child-group-complete"},
                               {"registrationId", 1},
                               {"sidecarGeneration", 3},
                               {"error", "process group does not match registration"}}));

  const auto pids = processes_of(r);
  // A 0 ms limit checks that each process is still alive before the end.
  for (auto pid : pids) EXPECT_FALSE(ovisk::testing::process_ends_within(pid, 0ms)) << pid;
  terminate_and_drop_sidecar_process(std::move(*sidecar));
  for (auto pid : pids) EXPECT_TRUE(ovisk::testing::process_ends_within(pid, kEndLimit)) << pid;
}

TEST_F(SpawnSidecarTest, HostDeathEndsTheSidecarAndItsChildGroups) {
  script(with_children_script());
  // The probe is a separate host program built beside this test, with the same extension. Killing
  // it stands for the host dying.
  const auto probe_path = platform::current_exe()->parent_path() / ("ovisk-sidecar-host-probe" +
                                                                   platform::current_exe()->extension().string());
  auto probe = ovisk::testing::PlainProcess::start(probe_path, {platform::path_text(dir_.path() / "probe")});
  ASSERT_TRUE(probe) << probe.error().chain();
  // Also waits for both replies, so the exchanges are finished before the kill.
  const json r = report([](const json& j) { return j["children"].size() == 2 && j["received"].size() == 2; });
  const auto pids = processes_of(r);
  // The sidecar and its two children make three.
  ASSERT_EQ(pids.size(), 3u);
  for (auto pid : pids) EXPECT_FALSE(ovisk::testing::process_ends_within(pid, 0ms)) << pid;
  probe->kill();
  for (auto pid : pids) EXPECT_TRUE(ovisk::testing::process_ends_within(pid, kEndLimit)) << pid;
}

#ifndef _WIN32
// Gives 0 when the process's status cannot be read.
std::uint32_t parent_of(std::uint32_t pid) {
  const auto stat = ovisk::testing::process_stat(pid);
  return stat ? stat->ppid : 0;
}

// Processes that take a process group or a session of their own, or fork away as a daemon, are
// still the Job's: each way of ending the Job ends them, also while one keeper is stopped (the
// other acts alone).
TEST_F(SpawnSidecarTest, EveryEndOfTheJobEndsProcessesThatLeftTheSidecarsGroupOrSession) {
  // Each of the three trees adds two children, so the report must list six children and seven
  // pids.
  script(json::array({step("connect"), step("spawn_tree", {{"shape", "group"}}),
                      step("spawn_tree", {{"shape", "setsid"}}), step("spawn_tree", {{"shape", "daemon"}}),
                      step("ready"), step("serve")}));
  const auto probe_path = platform::current_exe()->parent_path() / "ovisk-sidecar-host-probe";
  enum class End { kTerminate, kHostKilled, kInnerKeeperKilled, kOuterKeeperKilled };
  enum class Stopped { kNone, kInner, kOuter };
  const struct {
    const char* name;
    End end;
    Stopped stopped;
  } cases[] = {
      {"the Job is terminated", End::kTerminate, Stopped::kNone},
      {"the host is killed", End::kHostKilled, Stopped::kNone},
      {"the sidecar's parent keeper is killed", End::kInnerKeeperKilled, Stopped::kNone},
      {"the outer keeper is killed", End::kOuterKeeperKilled, Stopped::kNone},
      {"the Job is terminated while the outer keeper is stopped", End::kTerminate, Stopped::kOuter},
      {"the Job is terminated while the inner keeper is stopped", End::kTerminate, Stopped::kInner},
      {"the host is killed while the outer keeper is stopped", End::kHostKilled, Stopped::kOuter},
      {"the host is killed while the inner keeper is stopped", End::kHostKilled, Stopped::kInner},
  };
  for (const auto& [name, end, stopped] : cases) {
    SCOPED_TRACE(name);
    std::error_code ec;
    std::filesystem::remove(report_path_, ec);
    std::optional<ovisk::testing::PlainProcess> host;
    // Only the cases that spawn here replace this failed result, and the kHostKilled case never
    // dereferences it.
    Result<std::unique_ptr<SidecarProcess>> sidecar = fail("not started");
    if (end == End::kHostKilled) {
      auto probe = ovisk::testing::PlainProcess::start(probe_path, {platform::path_text(dir_.path() / "probe")});
      ASSERT_TRUE(probe) << probe.error().chain();
      host.emplace(std::move(*probe));
    } else {
      // job_end of 200 ms bounds how long ending the Job may take in these cases.
      sidecar = spawn(0, 3, {.job_end = 200ms});
      ASSERT_TRUE(sidecar) << sidecar.error().chain();
    }
    const json r = report([](const json& j) { return j["children"].size() == 6; });
    const auto pids = processes_of(r);
    ASSERT_EQ(pids.size(), 7u) << r.dump();
    for (auto pid : pids) ASSERT_FALSE(ovisk::testing::process_ends_within(pid, 0ms)) << pid;
    // The sidecar's parent is the inner keeper, and that keeper's parent is the outer one.
    const std::uint32_t inner_keeper = parent_of(pids[0]);
    const std::uint32_t outer_keeper = parent_of(inner_keeper);
    // The daemon's own parent has exited: it was left to a keeper.
    EXPECT_EQ(parent_of(pids[6]), inner_keeper);
    if (stopped != Stopped::kNone) {
      // Stopping one keeper checks that the other ends the tree by itself.
      ASSERT_TRUE(ovisk::testing::stop_process(stopped == Stopped::kOuter ? outer_keeper : inner_keeper));
    }

    switch (end) {
      case End::kTerminate:
        terminate_and_drop_sidecar_process(std::move(*sidecar));
        break;
      case End::kHostKilled:
        host->kill();
        break;
      case End::kInnerKeeperKilled:
        ovisk::testing::kill_process(inner_keeper);
        break;
      case End::kOuterKeeperKilled:
        // Checks that the outer keeper is still the inner keeper's parent right before it is
        // killed.
        ASSERT_EQ(outer_keeper, parent_of(inner_keeper));
        ovisk::testing::kill_process(outer_keeper);
        break;
    }
    // Every one of the seven processes must end, whichever way the Job ended.
    for (auto pid : pids) EXPECT_TRUE(ovisk::testing::process_ends_within(pid, kEndLimit)) << pid;
    // With the host gone, a stopped outer keeper waits, holding nothing, until it is continued.
    if (stopped == Stopped::kOuter && end == End::kHostKilled) ovisk::testing::kill_process(outer_keeper);
  }
}
#endif

#ifdef _WIN32
// The values of this process's open handles (Wine and Windows number them in steps of 4).
std::vector<std::uintptr_t> open_handle_values() {
  // GetHandleInformation succeeds only on an open handle value, so probing 4 up to 0xFFFC finds
  // this process's handles below 0x10000.
  std::vector<std::uintptr_t> out;
  for (std::uintptr_t v = 4; v < 0x10000; v += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) out.push_back(v);
  }
  return out;
}

// While the host waits for the sidecar to connect, a process it starts with inheritance (and no
// handle list of its own) gets neither the capture log nor the null device.
TEST_F(SpawnSidecarTest, OtherChildrenInheritNoSidecarHandleDuringTheAccept) {
  // The snapshot is taken before the spawn, so any value found later comes from it.
  const auto before = open_handle_values();
  script(json::array({step("sleep", {{"ms", 3000}}), step("connect"), step("ready"), step("serve")}));
  // spawn blocks in the accept for about three seconds, so it runs on another thread.
  auto attempt = std::async(std::launch::async, [&] { return spawn(port_, 7); });
  report();
  std::this_thread::sleep_for(300ms);  // the sidecar is created; its connection is 2.7 s away

  std::vector<std::uintptr_t> added;
  for (auto v : open_handle_values()) {
    if (std::find(before.begin(), before.end(), v) == before.end()) added.push_back(v);
  }
  for (auto v : added) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) {
      // Each handle the spawn added must be non-inheritable while the accept waits.
      EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "handle " << v << " is inheritable";
    }
  }

  // Another child, started now with every inheritable handle, looks up those values.
  const auto other_report = dir_.path() / "other-report.json";
  // With a null environment, CreateProcessW gives the child this process's environment, so the new
  // script variable reaches it.
  env_.set(ovisk::testing::kStandInScriptVariable,
           platform::path_text(ovisk::testing::write_script(
               dir_.path() / "other-script.json", {{"report", platform::path_text(other_report)},
                                                   {"probeHandles", added},
                                                   {"steps", json::array({step("exit", {{"code", 0}})})}})));
  std::wstring command_line = L"\"" + ovisk::testing::stand_in_sidecar_path().native() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // bInheritHandles TRUE passes every inheritable handle of the host.
  ASSERT_TRUE(CreateProcessW(ovisk::testing::stand_in_sidecar_path().c_str(), command_line.data(), nullptr, nullptr,
                             TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      << GetLastError();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20'000), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  const json probed = read_report(other_report);
  // There is one entry for each value that was probed.
  ASSERT_EQ(probed.at("handles").size(), added.size()) << probed.dump();
  for (const auto& h : probed["handles"]) {
    const std::string path = h["path"].is_string() ? h["path"].get<std::string>() : "";
    EXPECT_EQ(path.find("host-sidecar-7.log"), std::string::npos) << h.dump();
  }

  // Getting the result only now lets the sidecar connect after its three-second sleep.
  auto sidecar = attempt.get();
  ASSERT_TRUE(sidecar) << sidecar.error().chain();
  const std::uint32_t pid = sidecar_pid();
  sidecar->reset();
  EXPECT_TRUE(ovisk::testing::process_ends_within(pid, kEndLimit));
}
#endif

// Each first message and what the attempt gives; a failed attempt leaves no sidecar running.
TEST_F(SpawnSidecarTest, FirstMessageDecidesTheAttempt) {
  const json ready = {{"type", "ready"}, {"sidecarGeneration", "$generation"}, {"pid", "$pid"},
                      {"protocolVersion", 1}, {"port", "$port"}};
  // update replaces only the named keys, which makes one field wrong at a time.
  auto with = [&ready](json changes) {
    json m = ready;
    m.update(changes);
    return send(m);
  };
  auto recovery = [](json timeout, json generation = "$generation") {
    return send({{"type", "startup-recovery-begin"}, {"sidecarGeneration", generation}, {"timeoutSeconds", timeout}});
  };
  struct Case {
    const char* name;
    json steps;
    std::uint16_t requested_port;
    std::variant<std::uint16_t, std::string> outcome;  // the port, or the error's outermost text
    const char* code = nullptr;                         // the StartupFailure's code, if any
  };
  const Case cases[] = {
      {"ready", {step("ready")}, port_, port_},
      {"any port", {step("ready")}, 0, std::uint16_t{51234}},
      {"refused port", {send({{"type", "startup-error"}, {"code", "port_in_use"}, {"message", "taken"}})}, port_,
       "Desktop sidecar startup failed (port_in_use): taken", "port_in_use"},
      {"draining port", {send({{"type", "startup-error"}, {"code", "port_draining"}})}, port_,
       "Desktop sidecar startup failed (port_draining): unexpected first control message", "port_draining"},
      {"exit before a message", {step("exit", {{"code", 0}})}, port_,
       "Desktop sidecar startup failed (protocol_error): unexpected first control message", "protocol_error"},
      {"malformed first frame", {step("frame", {{"payload", "[1]"}}), step("hang")}, port_,
       "Desktop sidecar startup failed (protocol_error): unexpected first control message", "protocol_error"},
      {"another pid", {with({{"pid", 1}})}, port_, "Desktop sidecar readiness identity mismatch"},
      {"generation as 7.0", {with({{"sidecarGeneration", 7.0}})}, port_, "Desktop sidecar readiness identity mismatch"},
      {"protocol 2", {with({{"protocolVersion", 2}})}, port_, "Desktop sidecar readiness identity mismatch"},
      {"port too large", {with({{"port", 70000}})}, 0, "Desktop sidecar readiness port is invalid"},
      {"another port", {with({{"port", 8767}})}, port_, "Desktop sidecar readiness port does not match the requested port"},
      {"recovery, then ready", {recovery(30), step("ready")}, port_, port_},
      {"two recoveries", {recovery(30), recovery(30), step("ready")}, port_,
       "Desktop startup recovery was announced more than once"},
      {"recovery of another generation", {recovery(30, 6), step("ready")}, port_,
       "Desktop startup recovery generation mismatch"},
      {"recovery without time", {recovery(0), step("ready")}, port_, "Desktop startup recovery timeout is invalid"},
      {"recovery too long", {recovery(360.5), step("ready")}, port_,
       "Desktop startup recovery timeout exceeds the Host limit"},
      {"silence", {step("hang")}, port_, "wait for Desktop sidecar readiness"},
      {"child group before ready",
       {send({{"type", "register-child-group"}, {"registrationId", 1}, {"sidecarGeneration", "$generation"},
              {"pgid", 99}, {"kind", "shell"}}),
        step("await", {{"type", "child-group-registered"}}), step("ready")},
       port_, port_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json steps = json::array({step("connect")});
    for (const auto& s : c.steps) steps.push_back(s);
    steps.push_back(step("hang"));
    script(steps, {{"fallbackPort", 51234}});
    // The 4 s first wait is how long the "silence" row takes before it fails.
    auto sidecar = spawn(c.requested_port, 7, {.readiness = {.first_wait = 4000ms}});
    // The pid is read first so that the end of the sidecar is checked in every case, failed or
    // not.
    const std::uint32_t pid = sidecar_pid();
    if (auto* port = std::get_if<std::uint16_t>(&c.outcome)) {
      ASSERT_TRUE(sidecar) << sidecar.error().chain();
      EXPECT_EQ((*sidecar)->port, *port);
      sidecar->reset();
    } else {
      ASSERT_FALSE(sidecar);
      // Only the outermost message is compared, so "silence" names just the wait's context.
      EXPECT_EQ(sidecar.error().message(), std::get<std::string>(c.outcome)) << sidecar.error().chain();
      const StartupFailure* failure = startup_failure_of(sidecar.error());
      EXPECT_EQ(failure ? failure->code : "(none)", c.code ? c.code : "(none)");
    }
    // A failed attempt must not leave its sidecar running either.
    EXPECT_TRUE(ovisk::testing::process_ends_within(pid, kEndLimit));
  }
  // The child group was answered by the host while it waited for readiness.
  const json r = read_report(report_path_);
  // The report is the last case's. Its shell registration was answered with an error before ready,
  // while the host was waiting.
  ASSERT_EQ(r["received"].size(), 1u);
  EXPECT_EQ(r["received"][0].value("error", ""), "unsupported child-group kind");
}

// Who may connect to the pipe: the sidecar or a process of its Job, within the accept's time.
TEST_F(SpawnSidecarTest, AcceptsOnlyTheSidecarOrItsJob) {
  // Generous limits: a process start under Wine on a busy machine can take more than a second.
  const SpawnLimits limits{.accept_timeout = 4000ms, .readiness = {.first_wait = 4000ms}};
  {
    SCOPED_TRACE("never connects");
    script(json::array({step("hang")}));
    // With no connection in 4 s, the accept times out and the sidecar is ended.
    auto r = spawn(port_, 7, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "Desktop sidecar control-pipe connection timed out");
    EXPECT_TRUE(ovisk::testing::process_ends_within(sidecar_pid(), kEndLimit));
  }
  {
    // Its end ends the wait: the accept's minute is not waited out.
    SCOPED_TRACE("exits before connecting");
    script(json::array({step("exit", {{"code", 3}})}));
    auto attempt = std::async(std::launch::async, [&] {
      // The 60 s accept limit must not be waited out, because the sidecar's exit ends the wait
      // well within 30 s.
      return spawn(port_, 7, {.accept_timeout = 60s, .readiness = limits.readiness});
    });
    ASSERT_EQ(attempt.wait_for(30s), std::future_status::ready) << "the accept outlived the sidecar";
    auto r = attempt.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "Desktop sidecar control-pipe connection timed out: the sidecar exited before it connected");
  }
  {
    SCOPED_TRACE("a process of the Job connects");
    // The child belongs to the Job, so its connection is accepted. The attempt then fails for want
    // of a first message.
    script(json::array({step("spawn_child", {{"connect", true}}), step("hang")}));
    auto r = spawn(port_, 7, limits);
    ASSERT_FALSE(r);
    // Accepted: the attempt only fails later, for want of a first message.
    EXPECT_EQ(r.error().message(), "wait for Desktop sidecar readiness");
    // Every process of the attempt, the child included, must end.
    for (auto pid : processes_of(report())) EXPECT_TRUE(ovisk::testing::process_ends_within(pid, kEndLimit));
  }
  {
    SCOPED_TRACE("a process outside the Job connects");
    script(json::array({step("hang")}));
    // The attempt runs in the background so that an outsider can connect while it waits in the
    // accept.
    auto attempt = std::async(std::launch::async, [&] { return spawn(port_, 7, limits); });
    const json rep = report([](const json& j) { return j.contains("args"); });
    const std::uint32_t pid = rep.value("pid", 0u);
    // Index 19 of the reported arguments is the pipe name.
    const std::string pipe = rep.at("args").at(19);
    auto outsider = ovisk::testing::PlainProcess::start(ovisk::testing::stand_in_sidecar_path(),
                                                        {"--stand-in-child", pipe});
    ASSERT_TRUE(outsider) << outsider.error().chain();
    auto r = attempt.get();
    ASSERT_FALSE(r);
    // The error names the sidecar's pid and the pid that actually connected.
    EXPECT_EQ(r.error().message(), "Desktop control-pipe client identity mismatch (expected process " +
                                       std::to_string(pid) + " or its Job, got " +
                                       std::to_string(outsider->pid()) + ")");
    EXPECT_TRUE(ovisk::testing::process_ends_within(pid, kEndLimit));
    // The outsider was started by the test, so the test kills it.
    outsider->kill();
  }
  {
    SCOPED_TRACE("no program");
    env_.set("OVISK_DESKTOP_SIDECAR", platform::path_text(dir_.path() / "missing-sidecar"));
    auto r = spawn(port_, 7, limits);
    ASSERT_FALSE(r);
    // When the program is missing, the outermost message is the creation step's.
    EXPECT_EQ(r.error().message(), "create Desktop sidecar atomically in Windows Job");
  }
}

}  // namespace
}  // namespace ovisk::host
