/*
 * Adapts the shell App to the host's HostApp interface and turns each shell Invocation into a
 * CommandCall for dispatch_command. All window work goes through run_on_main_thread_sync, both for
 * the main window found by label and for the calling window wrapped in ShellCallerWindow. A
 * command's Result is answered through the shell responder: success resolves with the text,
 * failure rejects with the error message.
 */
#include "app/shell_host_app.h"

#include "app/main_window.h"
#include "app/startup.h"
#include "commands/dispatch.h"

namespace ovisk::host {

namespace {

// The window a command came from, kept with the app through which its calls reach the main thread.
class ShellCallerWindow final : public CallerWindow {
 public:
  ShellCallerWindow(shell::App app, shell::Window window) : app_(std::move(app)), window_(std::move(window)) {}
  Result<std::string> url() override {
    return app_.run_on_main_thread_sync([this]() -> Result<std::string> { return window_.url(); });
  }
  Result<void> navigate(const std::string& url) override {
    return app_.run_on_main_thread_sync([this, &url] { return window_.navigate(url); });
  }

 private:
  shell::App app_;
  shell::Window window_;
};

}  // namespace

bool ShellHostApp::has_main_window() {
  return app_.run_on_main_thread_sync([this] { return app_.get_window(kMainWindowLabel).has_value(); });
}

Result<void> ShellHostApp::navigate_main_window(const std::string& url) {
  return app_.run_on_main_thread_sync([this, &url]() -> Result<void> {
    auto window = app_.get_window(kMainWindowLabel);
    // Fails without navigating when no window carries the main label.
    if (!window) return fail("Desktop main window is unavailable");
    return window->navigate(url);
  });
}

DialogAnswer ShellHostApp::ask(DialogRequest dialog) {
  // An empty button list shows OK and Cancel. Any given buttons are shown as they are.
  const auto kind = dialog.buttons.empty() ? shell::MessageButtons::kOkCancel : shell::MessageButtons::kCustom;
  return app_.ask(
      shell::MessageDialog{std::move(dialog.title), std::move(dialog.message), std::move(dialog.buttons), kind});
}

Result<std::optional<std::filesystem::path>> ShellHostApp::pick_folder(std::string title) {
  return app_.pick_folder(shell::FolderDialog{std::move(title)});
}

// The shutdown saves the window's geometry: it starts on the main thread.
void ShellHostApp::begin_shutdown() {
  app_.run_on_main_thread_sync([this] { ovisk::host::begin_shutdown(app_); });
}

// Each call wraps a new ShellHostApp around a copy of app.
HostAppRef host_app(shell::App& app) { return std::make_shared<ShellHostApp>(app); }

void dispatch_command_entry(shell::App& app, shell::Invocation call) {
  // The responder is copied before call is moved from, so the reply callback and the not-found
  // path can both use it.
  shell::Responder responder = call.responder;
  CommandCall command{std::move(call.command), std::move(call.args),
                      std::make_shared<ShellCallerWindow>(app, std::move(call.window)),
                      [responder](Result<std::string> answer) mutable {
                        if (answer) {
                          responder.resolve(std::move(*answer));
                        } else {
                          responder.reject(answer.error().message());
                        }
                      }};
  // The name is kept before command is moved into dispatch_command, for the not-found message.
  const std::string name = command.command;
  if (!dispatch_command(host_app(app), std::move(command))) responder.reject("Command " + name + " not found");
}

}  // namespace ovisk::host
