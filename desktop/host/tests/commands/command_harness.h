/*
 * Test harness for command handlers: a fake calling web view, and a fixture that owns a fake host
 * app in a temporary directory. The fixture sets the runtime origin and recent project under their
 * locks and sends commands through dispatch_command. A call's reply arrives through a callback
 * that fulfils a promise, so a test can wait on the future at once or start several calls and wait
 * later.
 */
#pragma once

// Pages' calls as the command handler meets them: a calling web view at a chosen URL, the call
// through `dispatch_command`, and its answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../fake_host_app.h"
#include "commands/dispatch.h"

namespace ovisk::host::testing {

inline constexpr const char* kBootstrapPage = "ovisk://localhost/index.html";
inline constexpr const char* kHealthyOrigin = "http://127.0.0.1:4100/";

// A calling web view. Given several URLs it reports them one per read, the last one from then on:
// a page that navigates while its call runs.
class FakeCaller final : public CallerWindow {
 public:
  // With no URL the list stays empty, so every read fails as if the web view's URL could not be
  // read.
  explicit FakeCaller(std::optional<std::string> url) {
    if (url) urls_.push_back(std::move(*url));
  }
  explicit FakeCaller(std::vector<std::string> urls) : urls_(std::move(urls)) {}
  Result<std::string> url() override {
    std::lock_guard lock(lock_);
    if (urls_.empty()) return fail("the web view's URL cannot be read");
    // With URLs {a, b}, reads give a, b, b and so on; reads_ keeps counting past the end.
    const std::string& url = urls_[std::min(reads_, urls_.size() - 1)];
    ++reads_;
    return url;
  }
  std::size_t reads() {
    std::lock_guard lock(lock_);
    return reads_;
  }
  // Only recorded: navigation always succeeds and does not change the URL that is reported.
  Result<void> navigate(const std::string& url) override {
    std::lock_guard lock(lock_);
    navigated_.push_back(url);
    return {};
  }
  std::vector<std::string> navigated() {
    std::lock_guard lock(lock_);
    return navigated_;
  }

 private:
  // Guards every member, because the call may run on another thread.
  std::mutex lock_;
  std::vector<std::string> urls_;
  std::size_t reads_ = 0;
  std::vector<std::string> navigated_;
};

struct Answer {
  // Stays false when dispatch_command did not take the command.
  bool handled = false;
  std::optional<std::string> value;  // JSON text
  std::optional<std::string> error;
};

class CommandTest : public ::testing::Test {
 protected:
  // tmp_ is declared before app_, so the folder exists before the fake app is built on it and
  // outlives that app.
  CommandTest() : app_(std::make_shared<FakeHostApp>(tmp_.path())) {}

  AppState& state() { return *app_->state(); }
  void set_origin(std::optional<std::string> origin) {
    std::lock_guard lock(state().runtime_lock);
    state().runtime.origin = std::move(origin);
  }
  void set_project(std::optional<fs::path> project) {
    std::lock_guard lock(state().host_state_lock);
    state().host_state.recent_project = std::move(project);
  }
  std::optional<fs::path> recent_project() {
    std::lock_guard lock(state().host_state_lock);
    return state().host_state.recent_project;
  }
  std::string bootstrap_id() {
    std::lock_guard lock(state().runtime_lock);
    return state().runtime.bootstrap_operation_id;
  }

  // Starts a call; the future gets its answer.
  std::future<Answer> start_call(const std::string& command, const std::string& args_json,
                                 std::optional<std::string> url, std::shared_ptr<FakeCaller>* caller_out = nullptr) {
    auto caller = std::make_shared<FakeCaller>(std::move(url));
    if (caller_out) *caller_out = caller;
    return start_call(command, args_json, caller);
  }
  std::future<Answer> start_call(const std::string& command, const std::string& args_json,
                                 const std::shared_ptr<FakeCaller>& caller) {
    // Shared, so the callback's copy keeps the promise alive however long the call runs.
    auto reply = std::make_shared<std::promise<Answer>>();
    auto future = reply->get_future();
    // On success the answer holds the JSON text, on failure the error message; either way handled
    // becomes true.
    const bool handled = dispatch_command(
        app_, CommandCall{command, *json::parse_strict(args_json), caller, [reply](Result<std::string> r) {
                            Answer answer{true, {}, {}};
                            if (r) {
                              answer.value = *r;
                            } else {
                              answer.error = r.error().message();
                            }
                            reply->set_value(std::move(answer));
                          }});
    // An unhandled command gets the default answer, with handled false, so the future does not
    // wait for a reply.
    if (!handled) reply->set_value(Answer{});
    return future;
  }

  Answer call(const std::string& command, const std::string& args_json, std::optional<std::string> url,
              std::shared_ptr<FakeCaller>* caller_out = nullptr) {
    auto caller = std::make_shared<FakeCaller>(std::move(url));
    if (caller_out) *caller_out = caller;
    return call(command, args_json, caller);
  }
  Answer call(const std::string& command, const std::string& args_json, const std::shared_ptr<FakeCaller>& caller) {
    auto future = start_call(command, args_json, caller);
    // Waits at most 30 seconds, so a call that never answers fails the test instead of hanging it.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was not answered";
      return Answer{};
    }
    return future.get();
  }

  TempDir tmp_;
  std::shared_ptr<FakeHostApp> app_;
};

}  // namespace ovisk::host::testing
