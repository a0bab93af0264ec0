#pragma once

// The host's start, run events, second start and shutdown.

#include <functional>
#include <string>
#include <vector>

#include "ovisk/shell/app.h"

namespace ovisk::host {

// Observes the run events after the host has handled them (benchmarks and tests).
using RunObserver = std::function<void(shell::App&, shell::RunEvent&)>;

// Builds the application context and the application and runs it; returns the exit code.
int run(RunObserver observer = {});

Result<void> setup_app(shell::App& app);
void handle_run_event(shell::App& app, shell::RunEvent& event);
void focus_main_window_on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd);

// Starts one shutdown at a time; returns at once.
void begin_shutdown(shell::App& app);
void run_shutdown_task(shell::App app);
bool may_quit_now(shell::App app);

}  // namespace ovisk::host
