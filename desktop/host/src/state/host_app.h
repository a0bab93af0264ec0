#pragma once

// What the sidecar supervisor and the commands ask of the running application: the shared state,
// the folders, the main window, message dialogs and the folder picker, the opener, the shutdown
// and the task pool. The window shell provides it (app/shell_host_app.h); tests provide their own.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/application_context.h"
#include "context/helper_identity.h"
#include "ovisk/base/error.h"
#include "ovisk/shell/tasks.h"
#include "state/app_state.h"
#include "state/host_paths.h"

namespace ovisk::host {

// A message dialog of the information kind. Title and message are shown as plain text.
struct DialogRequest {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // empty: the platform's own OK and Cancel (answers 0 and 1)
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
  // Shows the folder picker with that title and waits for the chosen folder (nullopt when the
  // user cancelled); only on a worker, never under a lock.
  virtual Result<std::optional<std::filesystem::path>> pick_folder(std::string title) = 0;

  // The opener: hands a URL, or a folder to show in the file browser, to the system's default
  // handler as one argument.
  virtual Result<void> open_url(const std::string& url) = 0;
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;

  // Starts the application's shutdown, at most one at a time; returns at once.
  virtual void begin_shutdown() = 0;

  // Asks the window shell to exit with a code.
  virtual void exit(int code) = 0;

  // The update client's settings: the application context's (tests give their own feed).
  virtual UpdaterSettings updater_settings() const { return configured_updater_settings(); }
  // How much and how long its transfers may take (tests shorten them).
  virtual UpdateTransferLimits update_transfer_limits() const { return {}; }
  // What the shipped update helper must match: this build's (tests stage a stand-in helper).
  virtual HelperBuildIdentity updater_helper_identity() const { return helper_build_identity(); }
};

using HostAppRef = std::shared_ptr<HostApp>;

}  // namespace ovisk::host
