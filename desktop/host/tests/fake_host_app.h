#pragma once

// A HostApp without a window shell: the state in a temporary profile, a main window that records
// where it was sent, dialogs and the folder picker answered by the test, and an opener and a
// shutdown that record what they were asked.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovisk/platform/paths.h"
#include "state/app_state.h"
#include "state/host_app.h"
#include "test_support.h"

namespace ovisk::host::testing {

class FakeHostApp final : public HostApp {
 public:
  FakeHostApp(const fs::path& root, HostState host_state = {}, shell::TaskPoolBounds bounds = {})
      : paths_(root), tasks_(bounds) {
    auto dirs = resolve_product_family_dirs(paths_);
    host_state.path = dirs->windows / kHostStateFileName;
    state_ = std::make_shared<AppState>(*dirs, "en", std::nullopt, std::move(host_state),
                                        "6f1c8a52-8c43-4bde-9a37-2d51a0a0a001");
  }

  std::shared_ptr<AppState> state() const override { return state_; }
  const HostPaths& paths() const override { return paths_; }
  shell::TaskPool& tasks() override { return tasks_; }
  bool has_main_window() override { return main_window; }
  Result<void> navigate_main_window(const std::string& url) override {
    std::lock_guard lock(lock_);
    navigations_.push_back(url);
    return {};
  }
  DialogAnswer ask(DialogRequest dialog) override {
    std::function<DialogAnswer(const DialogRequest&)> answer;
    {
      std::lock_guard lock(lock_);
      dialogs_.push_back(dialog);
      answer = answer_dialog;
    }
    return answer ? answer(dialog) : DialogAnswer();
  }
  Result<std::optional<fs::path>> pick_folder(std::string title) override {
    std::function<Result<std::optional<fs::path>>(const std::string&)> answer;
    {
      std::lock_guard lock(lock_);
      folder_titles_.push_back(title);
      answer = answer_folder;
    }
    return answer ? answer(title) : std::optional<fs::path>();
  }
  Result<void> open_url(const std::string& url) override {
    std::lock_guard lock(lock_);
    opened_.push_back(url);
    if (opener_error) return fail(*opener_error);
    return {};
  }
  Result<void> open_path(const fs::path& path) override { return open_url(platform::path_text(path)); }
  void begin_shutdown() override { ++shutdowns; }
  void exit(int code) override { exit_code = code; }
  UpdaterSettings updater_settings() const override {
    return updater ? *updater : HostApp::updater_settings();
  }
  UpdateTransferLimits update_transfer_limits() const override {
    if (update_transfer_fault) throw std::runtime_error(*update_transfer_fault);
    return transfer_limits;
  }
  HelperBuildIdentity updater_helper_identity() const override {
    return helper_identity ? *helper_identity : HostApp::updater_helper_identity();
  }

  std::vector<std::string> navigations() {
    std::lock_guard lock(lock_);
    return navigations_;
  }
  std::vector<DialogRequest> dialogs() {
    std::lock_guard lock(lock_);
    return dialogs_;
  }
  std::vector<std::string> folder_titles() {
    std::lock_guard lock(lock_);
    return folder_titles_;
  }
  // What the opener was given: URLs as they are, folders as their path text.
  std::vector<std::string> opened() {
    std::lock_guard lock(lock_);
    return opened_;
  }

  bool main_window = true;
  std::function<DialogAnswer(const DialogRequest&)> answer_dialog;
  // Runs on the asking worker; without it the user cancels.
  std::function<Result<std::optional<fs::path>>(const std::string& title)> answer_folder;
  std::optional<std::string> opener_error;
  std::atomic<int> shutdowns{0};
  std::optional<int> exit_code;
  std::optional<UpdaterSettings> updater;  // the context's settings when unset
  UpdateTransferLimits transfer_limits;
  std::optional<std::string> update_transfer_fault;  // thrown when the limits are asked for
  std::optional<HelperBuildIdentity> helper_identity;  // this build's when unset
  FakeHostPaths paths_;

 private:
  std::shared_ptr<AppState> state_;
  shell::TaskPool tasks_;
  std::mutex lock_;
  std::vector<std::string> navigations_;
  std::vector<DialogRequest> dialogs_;
  std::vector<std::string> folder_titles_;
  std::vector<std::string> opened_;
};

// The state of a user whose last healthy start was on this identity's own port: the runtime's
// starts try that port alone and never 8766.
inline void give_own_port(AppState& state) {
  std::lock_guard lock(state.host_state_lock);
  state.host_state.preferred_loopback_port = own_loopback_port();
  state.host_state.preferred_loopback_port_source = PreferredLoopbackPortSource::kDeterministic;
}

}  // namespace ovisk::host::testing
