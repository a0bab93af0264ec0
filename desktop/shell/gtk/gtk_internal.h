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

  std::string secret;  // arms the main window's bridge world for this run; never in a page's world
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

// The guard decides what a web view's top frame shows. A navigation action does not say which
// frame it is for (WebKitGTK's decide-policy fires for subframes too), so frames navigate freely
// and the top frame is checked where it is known: when its load starts or is redirected, and when
// its document's response arrives, before anything commits.
struct TopFrameGuard {
  std::function<bool(const std::string&)> allow;
  std::string vetted;  // the URL of the current top-frame load that the guard allowed
  std::string refused;  // the URL of a refused load until that load ends: it must not commit

  // Asks the guard once per URL of a load; false when the load must stop.
  bool check(const std::string& url);
};

struct Window::Impl {
  std::weak_ptr<App::Impl> app;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* view = nullptr;
  std::string committed_url;
  TopFrameGuard guard;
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
// The menu bar's height and the client area (the web view), in physical pixels for the latter.
int menu_bar_height(Window::Impl& window);
PhysicalSize client_size(Window::Impl& window);
void register_asset_scheme(App::Impl& app);

}  // namespace ovisk::shell
