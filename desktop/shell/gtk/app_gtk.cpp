/*
 * Runs the application on GTK and the GLib main loop. Builder gathers the hooks, and build creates
 * the shared Impl and takes the single-instance guard. If another instance holds that guard, the
 * App is secondary: run only forwards this start's arguments and working folder and returns.
 * Otherwise run listens for second starts, posts setup followed by kReady, and blocks in the loop.
 * Once the loop quits it emits kExit, destroys the windows and drains pending events. Exit
 * requests emit kExitRequested, which the run handler may prevent.
 */
#include <gdk/gdk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bridge.h"
#include "gtk_internal.h"
#include "ovisk/platform/detached_process.h"
#include "ovisk/platform/os_error.h"
#include "ovisk/platform/paths.h"

namespace ovisk::shell {
namespace {

// Runs a std::function once from the GLib main loop.
gboolean run_posted(gpointer data) {
  // Takes ownership of the function that run_on_main_thread allocated, so it is deleted after its
  // single call.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

// The arguments a second start forwards: the program, then the process's arguments.
std::vector<std::string> process_args() {
  auto exe = platform::current_exe();
  // An unknown executable still fills the first slot, with an empty string.
  std::vector<std::string> args{exe ? platform::path_text(*exe) : std::string()};
  if (auto rest = platform::current_process_args()) args.insert(args.end(), rest->begin(), rest->end());
  return args;
}

void set_default_icon(const WindowIconPixels& icon) {
  // The buffer must hold exactly width*height RGBA bytes (computed in std::size_t); e.g. 16x16
  // needs 1024.
  if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4 || icon.width == 0) return;
  // The bytes are wrapped without copying, so icon.rgba must outlive GTK's use of the icon.
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

}  // namespace

// ---- App::Impl ----

void App::Impl::emit(RunEvent& event) {
  if (run_handler) {
    // handle() rebuilds an App sharing this Impl through the weak self pointer.
    App app = handle();
    run_handler(app, event);
  }
}

void App::Impl::request_exit(std::optional<int> code) {
  RunEvent event;
  event.kind = RunEvent::Kind::kExitRequested;
  event.code = code;
  emit(event);
  // A prevented exit leaves exit_code untouched and the loop running.
  if (event.exit_prevented) return;
  exit_code = code.value_or(0);
  if (loop) g_main_loop_quit(loop);
}

void App::Impl::window_destroyed(Window::Impl* window) {
  // Erases by identity, so the emptiness check sees this window gone.
  std::erase_if(windows, [&](const auto& w) { return w.get() == window; });
  // The last window went away: the shell asks to end the application.
  if (windows.empty() && running && !exit_code) request_exit(std::nullopt);
}

// ---- App ----

int App::run(RunEventHandler handler) {
  Impl& s = *impl_;
  if (s.secondary) {
    char cwd[4096];
    // If getcwd fails, the working folder is sent empty.
    SecondStart start{process_args(), ::getcwd(cwd, sizeof(cwd)) ? cwd : ""};
    if (auto r = SingleInstance::forward(s.context.identifier, start); !r) {
      std::fprintf(stderr, "ovisk: %s\n", r.error().chain().c_str());
      return 1;
    }
    return 0;
  }

  s.run_handler = std::move(handler);
  // Rebinds main_thread to the thread calling run, replacing the one recorded by build.
  s.main_thread = std::this_thread::get_id();
  s.loop = g_main_loop_new(nullptr, FALSE);
  s.running = true;
  if (s.guard) {
    // A weak pointer, so the guard's callback keeps no Impl alive and does nothing after it is
    // gone.
    std::weak_ptr<Impl> weak = impl_;
    s.guard->listen([weak](SecondStart start) {
      auto self = weak.lock();
      if (!self || !self->on_second_start) return;
      App app = self->handle();
      self->on_second_start(app, std::move(start.args), std::move(start.cwd));
    });
  }

  // The setup hook runs once the loop is running; its failure is fatal.
  std::optional<int> failed;
  // Queued before the loop starts, so it runs on the loop's first idle pass; failed is read after
  // g_main_loop_run returns.
  run_on_main_thread([this, &failed] {
    Impl& s = *impl_;
    if (s.setup) {
      auto r = s.setup(*this);
      if (!r) {
        std::fprintf(stderr, "ovisk: setup failed: %s\n", r.error().chain().c_str());
        // Code 101 marks a setup failure, and failed suppresses the kExit event.
        failed = 101;
        s.exit_code = 101;
        g_main_loop_quit(s.loop);
        return;
      }
    }
    RunEvent ready;
    ready.kind = RunEvent::Kind::kReady;
    s.emit(ready);
  });
  g_main_loop_run(s.loop);
  s.running = false;

  int code = s.exit_code.value_or(0);
  if (!failed) {
    RunEvent exit_event;
    exit_event.kind = RunEvent::Kind::kExit;
    exit_event.code = code;
    s.emit(exit_event);
  }
  // Windows go with the loop; their events no longer reach the handler.
  s.run_handler = {};
  // Iterates over a copy, so the loop keeps its own references even if s.windows changes while
  // widgets are destroyed.
  auto windows = s.windows;
  for (auto& w : windows) {
    if (w->window && !w->destroyed) gtk_widget_destroy(w->window);
  }
  s.windows.clear();
  // Runs every pending source without blocking, so destroy handlers and posted callbacks finish
  // before the loop is freed.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(s.loop);
  s.loop = nullptr;
  // Closes the socket and lock, so a later start can become the primary instance.
  s.guard.reset();
  return code;
}

const std::string& App::identifier() const { return impl_->context.identifier; }

Result<Window> App::create_window(WindowConfig config) {
  for (const auto& w : impl_->windows) {
    // Labels must be unique; a duplicate fails before any widget is created.
    if (w->label == config.label) return fail("a window with the label `" + config.label + "` already exists");
  }
  OVISK_TRY_ASSIGN(auto window, create_gtk_window(*impl_, std::move(config)));
  impl_->windows.push_back(window);
  return Window(window);
}

std::optional<Window> App::get_window(std::string_view label) const {
  for (const auto& w : impl_->windows) {
    if (w->label == label && !w->destroyed) return Window(w);
  }
  return std::nullopt;
}

void App::exit(int code) {
  std::weak_ptr<Impl> weak = impl_;
  // Posted so it can be called from any thread; ignored once the App is gone or the loop has
  // stopped.
  run_on_main_thread([weak, code] {
    if (auto self = weak.lock(); self && self->running) self->request_exit(code);
  });
}

void App::quit_now() {
  // Skips kExitRequested, so the handler cannot prevent it, and the code is always 0.
  impl_->exit_code = 0;
  if (impl_->loop) g_main_loop_quit(impl_->loop);
}

Result<void> App::set_menu(Menu menu) {
  impl_->menu = std::move(menu);
  // A new menu is installed on every existing window at once.
  for (auto& w : impl_->windows) install_menu_bar(*impl_, *w);
  return {};
}

void App::put_state(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(impl_->state_mutex);
  impl_->states[type] = std::move(value);
}

std::shared_ptr<void> App::get_state(std::type_index type) const {
  std::lock_guard lock(impl_->state_mutex);
  auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second;
}

void App::run_on_main_thread(std::function<void()> fn) {
  // The heap copy is freed by run_posted after its single run.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

bool App::is_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

TaskPool& App::tasks() { return *impl_->tasks; }

Result<void> App::open_url(std::string_view url) {
  // open_path goes through here, so it needs the opener too.
  if (!impl_->opener) return fail("the opener is not installed");
  GError* error = nullptr;
  std::string text(url);
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no handler";
    g_clear_error(&error);
    return fail("open " + text + ": " + message);
  }
  return {};
}

Result<void> App::open_path(const fs::path& path) {
  // Fails for relative paths; otherwise gives a file URI.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return fail("not an absolute path: " + path.string());
  auto r = open_url(uri);
  g_free(uri);
  return r;
}

Result<fs::path> App::app_local_data_dir() const {
  OVISK_TRY_ASSIGN(fs::path base, platform::local_app_data_dir());
  return base / impl_->context.identifier;
}
Result<fs::path> App::resource_dir() const { return platform::resource_dir(); }
Result<fs::path> App::home_dir() const { return platform::home_dir(); }

// ---- Builder ----

Builder& Builder::single_instance(SecondInstanceHandler on_second_start) {
  single_instance_ = true;
  on_second_start_ = std::move(on_second_start);
  return *this;
}
Builder& Builder::opener() {
  opener_ = true;
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::command_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Result<App> Builder::build(ShellContext context) {
  auto impl = std::make_shared<App::Impl>();
  // Lets handle() produce App values from inside Impl.
  impl->self = impl;
  impl->context = std::move(context);
  impl->setup = std::move(setup_);
  impl->handler = std::move(handler_);
  impl->on_second_start = std::move(on_second_start_);
  impl->opener = opener_;
  impl->main_thread = std::this_thread::get_id();

  // A second start touches nothing else: it needs no display and no window.
  if (single_instance_) {
    auto guard = SingleInstance::acquire(impl->context.identifier);
    if (!guard) return fail(std::move(guard.error()).context("take the single-instance guard"));
    impl->guard = std::move(*guard);
    // acquire reports another holder as a null guard, not as an error.
    impl->secondary = impl->guard == nullptr;
    if (impl->secondary) return App(impl);
  }

  // Fails when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  impl->secret = bridge::new_secret();
  set_default_icon(impl->context.window_icon);
  register_asset_scheme(*impl);
  return App(impl);
}

}  // namespace ovisk::shell
