#pragma once

// The window shell: one application with an event loop on the main thread, web-view windows with
// labels, the own-asset origin, the command bridge with its grants, the application menu, the
// single-instance guard, the opener and a task pool. Only the main thread touches windows;
// workers post work to it with `run_on_main_thread`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "ovisk/base/error.h"
#include "ovisk/base/json.h"
#include "ovisk/shell/acl.h"
#include "ovisk/shell/assets.h"
#include "ovisk/shell/geometry.h"
#include "ovisk/shell/menu.h"
#include "ovisk/shell/tasks.h"

namespace ovisk::shell {

namespace fs = std::filesystem;

enum class WindowEventKind { kMoved, kResized, kCloseRequested, kDestroyed };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // For kCloseRequested: the window stays open.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  bool prevented_ = false;
};

struct NewWindowRequest {
  std::string url;
  std::optional<LogicalSize> size;  // the size the page asked for, if any
};
enum class NewWindowResponse { kAllow, kDeny };

struct WindowConfig {
  std::string label;
  std::string url;  // absolute; `asset_url(path)` for a built-in page
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;  // the shell places the window when absent
  bool maximized = false;
  bool visible = true;
  // Pages receive drag-and-drop events themselves; the GTK backend has no native file-drop
  // handler, so only false is supported.
  bool drag_drop_handler = false;
  std::string initialization_script;  // top frame only, before the page's own scripts
  std::function<bool(const std::string& url)> on_navigation;                      // allow?
  std::function<NewWindowResponse(const NewWindowRequest& request)> on_new_window;  // default: deny
};

class App;

// A handle to a window; copies refer to the same window. Main thread only.
class Window {
 public:
  struct Impl;
  explicit Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const std::string& label() const;
  Result<bool> is_maximized() const;
  Result<double> scale_factor() const;
  Result<PhysicalPosition> outer_position() const;
  Result<PhysicalSize> inner_size() const;  // the client area
  Result<std::vector<Monitor>> available_monitors() const;
  Result<void> unminimize();
  Result<void> show();
  Result<void> set_focus();
  Result<void> navigate(std::string_view url);
  // The URL of the page last committed in the top frame (not one a load has just started).
  std::string url() const;
  void on_window_event(std::function<void(WindowEvent&)> handler);

  // Runs `body` as an async function in the top frame's page; the callback gets its value as JSON
  // text, or the error.
  void run_script(std::string body, std::function<void(Result<std::string>)> done);

  bool operator==(const Window& other) const { return impl_ == other.impl_; }
  Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<Impl> impl_;
};

// Answers one page call, from any thread, once. An unanswered call is rejected when the last copy
// of its responder goes away.
class Responder {
 public:
  struct Impl;
  explicit Responder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  void resolve(std::string json_value);  // a JSON text
  void reject(std::string message);

 private:
  std::shared_ptr<Impl> impl_;
};

// An admitted page call.
struct Invocation {
  std::string command;
  json::Value args;  // the JSON object of named arguments
  Window window;
  Responder responder;
};

struct RunEvent {
  enum class Kind {
    kReady,          // the loop is running and setup has succeeded
    kExitRequested,  // `code` set for `App::exit`, absent when the last window went away
    kExit,           // the loop has ended
    kWindowEvent,    // a window's event, after its own handler
    kPageLoaded,     // a top-frame page finished loading
  };
  Kind kind = Kind::kReady;
  std::optional<int> code;
  std::string window_label;
  std::optional<WindowEventKind> window_event;
  std::string url;

  void prevent_exit() { exit_prevented = true; }
  bool exit_prevented = false;
};

struct WindowIconPixels {
  std::span<const std::uint8_t> rgba;  // straight RGBA, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the shell is started with.
struct ShellContext {
  std::string identifier;  // keys the single-instance guard and names the data folder
  AssetTable assets;
  CommandAcl grants;
  WindowIconPixels window_icon;
};

// The buttons of a message dialog: the caller's own labels in their order, or the platform's own
// OK and Cancel (answers 0 and 1).
enum class MessageButtons { kCustom, kOkCancel };

// A native message dialog of the information kind. Title and message are plain text: never
// markup, never a format, and shown whole (a NUL as U+FFFD).
struct MessageDialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // for kCustom
  MessageButtons kind = MessageButtons::kCustom;
};
// The index of the pressed button; nullopt when the dialog was closed without a choice.
using MessageDialogAnswer = std::optional<std::size_t>;

// For tests: called on the main thread once a dialog is on the screen, with what it shows (its
// title, the text of its message label, its buttons' labels). It may give the answer to press on
// the real dialog's button (after `delay`), as a user would; nullopt leaves the dialog open.
struct ScriptedDialogAnswer {
  MessageDialogAnswer answer;
  std::chrono::milliseconds delay{0};
};
using DialogHook = std::function<std::optional<ScriptedDialogAnswer>(const MessageDialog&)>;

// A native folder picker: no start folder, no filters, no file name.
struct FolderDialog {
  std::string title;
};
// The chosen folder; nullopt when the picker was cancelled or closed. An error when the choice
// is no local path.
using FolderDialogAnswer = Result<std::optional<fs::path>>;

// For tests: called on the main thread once a folder picker is on the screen. With a folder, the
// picker goes to it and its accept button is pressed (after `delay`); without one its Cancel
// button is pressed. nullopt leaves the picker open.
struct ScriptedFolderAnswer {
  std::optional<fs::path> folder;
  std::chrono::milliseconds delay{0};
};
using FolderDialogHook = std::function<std::optional<ScriptedFolderAnswer>(const FolderDialog&)>;

using SetupHook = std::function<Result<void>(App&)>;
using CommandHandler = std::function<void(App&, Invocation)>;
using SecondInstanceHandler =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

class App {
 public:
  struct Impl;
  explicit App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Runs the event loop until the application exits; returns the exit code. A second instance
  // hands its arguments to the first and returns 0 without running setup. A failing setup hook
  // is reported on the standard error and ends the run with 101.
  int run(RunEventHandler handler = {});

  const std::string& identifier() const;

  Result<Window> create_window(WindowConfig config);
  std::optional<Window> get_window(std::string_view label) const;

  // Asks to exit with `code` (an exit request with a code, which a handler may prevent).
  void exit(int code);
  // Ends the event loop at once with code 0: no exit request (the predefined Quit).
  void quit_now();

  Result<void> set_menu(Menu menu);

  // Shows a modal message dialog over the window `main` (from any thread); `done` gets the answer
  // on the main thread.
  void show_message_dialog(MessageDialog dialog, std::function<void(MessageDialogAnswer)> done);
  // Shows the dialog and waits for its answer; never call it on the main thread.
  MessageDialogAnswer ask(MessageDialog dialog);
  void set_dialog_hook(DialogHook hook);

  // Shows a modal folder picker over the window `main` (from any thread); `done` gets the answer
  // on the main thread.
  void show_folder_dialog(FolderDialog dialog, std::function<void(FolderDialogAnswer)> done);
  // Shows the picker and waits for its answer; never call it on the main thread.
  FolderDialogAnswer pick_folder(FolderDialog dialog);
  void set_folder_dialog_hook(FolderDialogHook hook);

  // State registry: one value per type for the life of the application.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    put_state(typeid(T), std::const_pointer_cast<void>(std::shared_ptr<const void>(std::move(value))));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get_state(typeid(T)));
  }

  // Runs `fn` on the main thread (later, also when called from it).
  void run_on_main_thread(std::function<void()> fn);
  // Runs `fn` on the main thread and waits for its result; runs it at once on the main thread.
  template <class F>
  auto run_on_main_thread_sync(F fn) -> std::invoke_result_t<F> {
    if (is_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(fn));
    auto future = task->get_future();
    run_on_main_thread([task] { (*task)(); });
    return future.get();
  }
  bool is_main_thread() const;

  // The monitors of the display, with their work areas.
  Result<std::vector<Monitor>> available_monitors() const;

  TaskPool& tasks();

  // The opener: a URL or a folder with the system's default handler.
  Result<void> open_url(std::string_view url);
  Result<void> open_path(const fs::path& path);

  // The path resolver.
  Result<fs::path> app_local_data_dir() const;  // local application data joined with the identifier
  Result<fs::path> resource_dir() const;
  Result<fs::path> home_dir() const;

  Impl* impl() const { return impl_.get(); }

 private:
  void put_state(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> get_state(std::type_index type) const;
  std::shared_ptr<Impl> impl_;
};

class Builder {
 public:
  // The single-instance guard, keyed by the context's identifier.
  Builder& single_instance(SecondInstanceHandler on_second_start);
  // The opener of URLs and folders (`App::open_url`, `App::open_path`).
  Builder& opener();
  Builder& setup(SetupHook hook);
  // Calls that the grants admit go here; without a handler they are answered with an error.
  Builder& command_handler(CommandHandler handler);

  // Opens the display and, for the first instance, takes the single-instance guard.
  Result<App> build(ShellContext context);

 private:
  SecondInstanceHandler on_second_start_;
  bool single_instance_ = false;
  bool opener_ = false;
  SetupHook setup_;
  CommandHandler handler_;
};

}  // namespace ovisk::shell
