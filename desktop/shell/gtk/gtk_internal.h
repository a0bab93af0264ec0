#pragma once

// The GTK backend's private state.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <typeindex>

#include "ovisk/shell/app.h"
#include "single_instance.h"

namespace ovisk::shell {

struct App::Impl {
  ShellContext context;
  SetupHook setup;
  CommandHandler handler;
  SecondInstanceHandler on_second_start;
  bool opener = false;
  std::unique_ptr<SingleInstance> guard;  // held for the life of the run
  bool secondary = false;                 // another instance holds the guard

  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  std::optional<int> exit_code;
  RunEventHandler run_handler;
  bool running = false;

  std::string secret;  // the command bridge's secret for this run
  std::optional<Menu> menu;
  std::vector<std::shared_ptr<Window::Impl>> windows;
  std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::mutex dialog_hook_mutex;
  DialogHook dialog_hook;
  FolderDialogHook folder_dialog_hook;
  std::unique_ptr<TaskPool> tasks = std::make_unique<TaskPool>(2);
  std::weak_ptr<App::Impl> self;

  App handle() { return App(self.lock()); }
  void emit(RunEvent& event);
  void request_exit(std::optional<int> code);
  void window_destroyed(Window::Impl* window);
};

struct Window::Impl {
  std::weak_ptr<App::Impl> app;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* view = nullptr;
  std::string committed_url;
  std::function<bool(const std::string&)> on_navigation;
  std::function<NewWindowResponse(const NewWindowRequest&)> on_new_window;
  std::vector<std::function<void(WindowEvent&)>> handlers;
  std::optional<PhysicalPosition> last_position;
  std::optional<PhysicalSize> last_size;
  bool destroyed = false;

  void dispatch(WindowEvent& event);
};

// Window construction and menus (window_gtk.cpp).
Result<std::shared_ptr<Window::Impl>> create_gtk_window(App::Impl& app, WindowConfig config);
void install_menu_bar(App::Impl& app, Window::Impl& window);
void register_asset_scheme(App::Impl& app);

}  // namespace ovisk::shell
