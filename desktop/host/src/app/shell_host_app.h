#pragma once

// The window shell as the host's HostApp, and the shell's command calls handed to the host's
// command handler. Workers reach windows only through the main thread.

#include <memory>

#include "app/shell_paths.h"
#include "ovisk/shell/app.h"
#include "state/host_app.h"

namespace ovisk::host {

class ShellHostApp final : public HostApp {
 public:
  explicit ShellHostApp(shell::App app) : app_(app), paths_(app) {}

  std::shared_ptr<AppState> state() const override { return app_.state<AppState>(); }
  const HostPaths& paths() const override { return paths_; }
  shell::TaskPool& tasks() override { return app_.tasks(); }
  bool has_main_window() override;
  Result<void> navigate_main_window(const std::string& url) override;
  DialogAnswer ask(DialogRequest dialog) override;
  Result<std::optional<std::filesystem::path>> pick_folder(std::string title) override;
  Result<void> open_url(const std::string& url) override { return app_.open_url(url); }
  Result<void> open_path(const std::filesystem::path& path) override { return app_.open_path(path); }
  void begin_shutdown() override;
  void exit(int code) override { app_.exit(code); }

 private:
  shell::App app_;
  ShellHostPaths paths_;
};

HostAppRef host_app(shell::App& app);

// The command handler installed into the window shell: hands the call to `dispatch_command` and
// answers a name that is not one of the host's commands itself.
void dispatch_command_entry(shell::App& app, shell::Invocation call);

}  // namespace ovisk::host
