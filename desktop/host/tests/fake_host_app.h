#pragma once

// A HostApp without a window shell: the state in a temporary profile, a main window that records
// where it was sent, and dialogs answered by the test.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "lib/host_app.h"
#include "test_support.h"

namespace ovisk::host::testing {

class FakeHostApp final : public HostApp {
 public:
  FakeHostApp(const fs::path& root, HostState host_state = {})
      : paths_(root), tasks_(2) {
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
  void exit(int code) override { exit_code = code; }
  UpdaterSettings updater_settings() const override {
    return updater ? *updater : HostApp::updater_settings();
  }

  std::vector<std::string> navigations() {
    std::lock_guard lock(lock_);
    return navigations_;
  }
  std::vector<DialogRequest> dialogs() {
    std::lock_guard lock(lock_);
    return dialogs_;
  }

  bool main_window = true;
  std::function<DialogAnswer(const DialogRequest&)> answer_dialog;
  std::optional<int> exit_code;
  std::optional<UpdaterSettings> updater;  // the context's settings when unset
  FakeHostPaths paths_;

 private:
  std::shared_ptr<AppState> state_;
  shell::TaskPool tasks_;
  std::mutex lock_;
  std::vector<std::string> navigations_;
  std::vector<DialogRequest> dialogs_;
};

}  // namespace ovisk::host::testing
