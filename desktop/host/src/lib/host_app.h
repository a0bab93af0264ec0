#pragma once

// What the sidecar supervisor and the commands ask of the running application: the shared state,
// the folders, the main window, message dialogs and the task pool. The window shell provides it
// (shell_host_app.h); tests provide their own.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "lib/host_paths.h"
#include "ovisk/base/error.h"
#include "ovisk/shell/tasks.h"
#include "updater/update_client.h"

namespace ovisk::host {

struct DialogRequest {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
};
// The index of the pressed button; nullopt when the dialog was closed without a choice.
using DialogAnswer = std::optional<std::size_t>;

class HostApp {
 public:
  virtual ~HostApp() = default;

  virtual std::shared_ptr<AppState> state() const = 0;
  virtual const HostPaths& paths() const = 0;
  virtual shell::TaskPool& tasks() = 0;

  // The window labelled `main`.
  virtual bool has_main_window() = 0;
  // Navigates the main window's web view; an error when there is no main window or the shell
  // refuses. Never called while an AppState lock is held.
  virtual Result<void> navigate_main_window(const std::string& url) = 0;

  // Shows an information dialog and waits for the answer; only on a worker, never under a lock.
  virtual DialogAnswer ask(DialogRequest dialog) = 0;

  // Asks the window shell to exit with a code.
  virtual void exit(int code) = 0;

  // The update client's settings: the application context's (tests give their own feed).
  virtual UpdaterSettings updater_settings() const { return configured_updater_settings(); }
};

using HostAppRef = std::shared_ptr<HostApp>;

}  // namespace ovisk::host
