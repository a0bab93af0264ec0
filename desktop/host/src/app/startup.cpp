/*
 * Starts the application and shuts it down. run builds the application context on its own thread,
 * builds the shell with single-instance focus, setup_app and the command handler, and hands every
 * run event to handle_run_event. setup_app must resolve directories, language, theme, start-up
 * recovery and host state before it manages AppState, because create_main_window reads that state.
 * An exit request without a code, like a close request, goes to begin_shutdown. begin_shutdown
 * runs only once at a time: it saves the geometry, clears a pending update and asks may_quit_now
 * on a blocking task, and it resets its flag after a refusal so a later request can try again.
 */
#include "app/startup.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "app/app_menu.h"
#include "app/main_window.h"
#include "app/shell_host_app.h"
#include "app/shell_paths.h"
#include "context/application_context.h"
#include "ovisk/platform/detached_process.h"
#include "ovisk/platform/files.h"
#include "ovisk/platform/system.h"
#include "sidecar/launch_env.h"
#include "sidecar/lifecycle.h"
#include "sidecar/sidecar_process.h"
#include "state/app_state.h"
#include "state/pending_update.h"
#include "state/settings.h"
#include "updater/startup_recovery.h"

namespace ovisk::host {
namespace {

// 8 * 1024 * 1024 = 8,388,608 bytes.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// result holds the built context or its error. failure holds the text of an exception thrown while
// building.
struct ContextJob {
  std::optional<Result<ApplicationContext>> result;
  std::string failure;
};

void* run_context_builder(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    // Exceptions are caught on the builder thread and left in the job for the caller to report.
    job->result = build_application_context(bootstrap_assets());
  } catch (const std::exception& e) {
    job->failure = e.what();
  }
  return nullptr;
}

// The context is built once, on its own thread with an 8 MiB stack; nullopt after a failure,
// which has been reported.
std::optional<ApplicationContext> build_context_on_startup_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  ContextJob job;
  int rc = pthread_create(&thread, &attr, run_context_builder, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return std::nullopt;
  }
  pthread_setname_np(thread, "ovisk-context");  // "creates the generated application context"
  // The join waits for the builder, so the job on this stack outlives the thread that writes it.
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    // Uses the error chain when the build returned an error, and the exception text when it threw.
    std::string why = job.result ? job.result->error().chain() : job.failure;
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n", why.c_str());
    return std::nullopt;
  }
  return std::move(**job.result);
}

// The process's arguments as the start-up recovery reads them: the program's slot first.
std::vector<std::string> process_arguments() {
  // The process's own arguments follow the empty first entry. If they cannot be read, only that
  // entry remains.
  std::vector<std::string> args{std::string()};
  if (auto rest = platform::current_process_args()) args.insert(args.end(), rest->begin(), rest->end());
  return args;
}

}  // namespace

int run(RunObserver observer) {
  shell::Builder builder;
  builder.single_instance(focus_main_window_on_second_instance)
      .opener()
      .setup(setup_app)
      .command_handler(dispatch_command_entry);

  auto context = build_context_on_startup_thread();
  // A failed context and a failed shell build both end with status 101.
  if (!context) return 101;
  // One const context is shared by the shell context and the managed app state.
  auto shared = std::make_shared<const ApplicationContext>(std::move(*context));

  auto app = builder.build(shell::ShellContext{
      shared->config.identifier, shared->assets, shared->grants,
      shell::WindowIconPixels{shared->window_icon.rgba, shared->window_icon.width, shared->window_icon.height}});
  if (!app) {
    std::fprintf(stderr, "error while building ovisk Desktop: %s\n", app.error().chain().c_str());
    return 101;
  }
  app->manage(shared);
  // Each run event goes to handle_run_event first, then to the observer if one was given.
  return app->run([observer](shell::App& app, shell::RunEvent& event) {
    handle_run_event(app, event);
    if (observer) observer(app, event);
  });
}

Result<void> setup_app(shell::App& app) {
  auto context = app.state<const ApplicationContext>();
  if (!context) return fail("the application context is missing");
  ShellHostPaths paths(app);

  OVISK_TRY_ASSIGN(ProductFamilyDirs dirs, resolve_product_family_dirs(paths));
  std::string language = resolve_ui_language(paths);
  std::string theme = resolve_theme(paths);
  // Recovery needs the directories resolved above and the UI language, and its error text is
  // handed on to the bootstrap page.
  OVISK_TRY_ASSIGN(std::optional<std::string> startup_recovery_error,
                   recover_windows_update_at_startup(dirs, process_arguments(), context->config.version, language));
  std::string install_id = derive_install_id(context->config.identifier);
  OVISK_TRY_ASSIGN(HostState host_state, load_host_state(dirs.windows, dirs.family, install_id));
  std::string bootstrap_operation_id = platform::new_uuid_v4();
  OVISK_TRY_ASSIGN(shell::Menu menu, build_app_menu(context->identity, language));
  OVISK_TRY(app.set_menu(std::move(menu)));

  // AppState is managed before create_main_window, which reads its locks and host state.
  app.manage(std::make_shared<AppState>(std::move(dirs), language, startup_recovery_error, std::move(host_state),
                                        bootstrap_operation_id));
  return create_main_window(app, bootstrap_operation_id, language, theme, startup_recovery_error);
}

void handle_run_event(shell::App& app, shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::kExitRequested) return;
  // An exit request without a code is held back and turned into the shutdown sequence.
  if (!event.code) {
    event.prevent_exit();
    begin_shutdown(app);
    return;
  }
  // An exit with a code goes ahead; the geometry is saved once more, best effort.
  (void)persist_main_window_state(app);
}

// The second instance's arguments are ignored. The existing window is restored, shown and focused,
// and each step's failure is ignored.
void focus_main_window_on_second_instance(shell::App& app, std::vector<std::string>, std::string) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void begin_shutdown(shell::App& app) {
  auto state = app.state<AppState>();
  if (!state) return;
  // exchange returns the earlier value, so a request made while a shutdown is already running
  // returns here.
  if (state->shutdown_started.exchange(true)) return;
  (void)persist_main_window_state(app);
  clear_pending_update_unless_installing(*state);
  // The task holds a copy of app and runs after this function returns.
  app.tasks().spawn([app]() mutable { run_shutdown_task(app); });
}

void run_shutdown_task(shell::App app) {
  bool quit = false;
  try {
    // may_quit_now can wait on the user, so it runs as blocking work and get() waits for its
    // answer.
    quit = app.tasks().spawn_blocking([app] { return may_quit_now(app); }).get();
  } catch (...) {
    quit = false;  // blocking work that failed is a refusal
  }
  if (quit) {
    app.exit(0);
    return;
  }
  // After a refusal the flag is cleared, so the next close or exit request starts a new shutdown.
  if (auto state = app.state<AppState>()) state->shutdown_started.store(false);
}

bool may_quit_now(shell::App app) {
  auto state = app.state<AppState>();
  if (!state) return false;
  bool has_sidecar;
  {
    std::lock_guard lock(state->sidecar_lock);
    // The sidecar pointer is checked under sidecar_lock, and the lock is released before
    // request_close.
    has_sidecar = state->sidecar != nullptr;
  }
  // A running sidecar is closed with the user's consent where work is active.
  if (has_sidecar) return request_close(host_app(app), "quit").has_value();
  std::lock_guard lock(state->runtime_lock);
  // Without a sidecar, quitting is allowed only once the runtime phase is stopped or exited.
  return state->runtime.phase == RuntimePhase::kStopped || state->runtime.phase == RuntimePhase::kExited;
}

}  // namespace ovisk::host
