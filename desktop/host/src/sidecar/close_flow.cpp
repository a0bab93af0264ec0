/*
 * Drives the sidecar's shutdown when the user closes the application. request_close moves the
 * runtime from running to close-prepared and sends "prepare-close". With no active work it calls
 * stop_sidecar; otherwise the user chooses to wait, force the stop or return, which leads to
 * close-status polls, force_stop_sidecar or resume_close. Each sidecar is moved out of its slot
 * before it is stopped or terminated, so the slot lock is not held through that work. Each step
 * checks the generation it was given, so a sidecar started meanwhile is refused.
 */
#include "sidecar/lifecycle.h"

#include <thread>

#include "sidecar/control_message.h"
#include "sidecar/lifecycle_shared.h"
#include "state/pending_update.h"

// The close flow: "prepare-close" with the user's consent while work is active, the orderly and
// the forced stop, and the resume when the user returns to the application.

namespace ovisk::host {

using namespace std::chrono_literals;
using lifecycle::kBusy;
using lifecycle::kChangedWhileClosing;
using lifecycle::kNotRunning;
using lifecycle::label_text;

namespace {

constexpr const char* kCancelled = "Desktop close was cancelled";
constexpr const char* kChangedWhileResuming = "Desktop sidecar changed while close was being resumed";

// Up to 32 polls 250 ms apart, the first at once: about 7.75 s plus request time before the
// question is asked again.
constexpr int kWaitPolls = 32;
constexpr auto kWaitPollInterval = 250ms;
// Up to 10 looks 20 ms apart, about 200 ms, waiting for a failed prepare to show the sidecar gone.
constexpr int kGoneLooks = 10;
constexpr auto kGoneLookInterval = 20ms;
constexpr std::uint32_t kStopReapSeconds = 10;

DialogRequest quit_dialog(const AppState& state, std::string message, std::vector<std::string_view> buttons) {
  // Buttons follow the order of the keys given, so a DialogAnswer index is a position in that
  // list.
  DialogRequest dialog{label_text(state, "quit_title"), std::move(message), {}};
  for (auto key : buttons) dialog.buttons.push_back(label_text(state, key));
  return dialog;
}

// One "close-status" poll of the sidecar the close flow prepared.
Result<json::Value> poll_close_status(AppState& state, std::uint64_t generation) {
  {
    std::lock_guard lock(state.runtime_lock);
    // The runtime lock is released before the sidecar lock is taken; the two are not held together
    // here.
    if (state.runtime.phase != RuntimePhase::kClosePrepared) return fail("Desktop sidecar is not waiting to close");
  }
  std::lock_guard lock(state.sidecar_lock);
  if (!state.sidecar) return fail(kNotRunning);
  if (state.sidecar->generation != generation) return fail(kChangedWhileClosing);
  return request_control_response(*state.sidecar, control_message("close-status"), "close-state");
}

// The user chooses between waiting, forcing the stop and returning to the application.
Result<void> ask_about_active_work(const HostAppRef& app, AppState& state, std::uint64_t generation) {
  while (true) {
    const DialogAnswer answer = app->ask(
        quit_dialog(state, label_text(state, "active_work"), {"wait", "force_quit", "return_app"}));
    // The answer is optional: nullopt, from a closed dialog, matches neither 0 nor 1, so it counts
    // as returning to the application.
    if (answer == 0u) {
      for (int poll = 0; poll < kWaitPolls; ++poll) {
        if (poll > 0) std::this_thread::sleep_for(kWaitPollInterval);
        auto close_state = poll_close_status(state, generation);
        // A failed poll, such as a changed phase or generation, leads to the forced stop rather
        // than another question.
        if (!close_state) return force_stop_sidecar(app, generation);
        if (!reports_active_work(*close_state)) return stop_sidecar(app, generation);
      }
      continue;  // still busy: ask again
    }
    if (answer == 1u) return force_stop_sidecar(app, generation);
    // If resuming fails, its error is returned instead of kCancelled.
    OVISK_TRY(resume_close(app, generation));
    return fail(kCancelled);
  }
}

// "prepare-close" failed: when the prepared sidecar is gone its run ends here with the recovery
// page; when it is still there it runs on.
void settle_failed_prepare(const HostAppRef& app, AppState& state, std::optional<std::uint64_t> prepared) {
  // Gone means the slot is empty, its pipe is closed, or it holds another generation than the
  // prepared one; evaluated only under sidecar_lock.
  auto gone = [&] {
    return !state.sidecar || state.sidecar->pipe_closed->load() ||
           (prepared && state.sidecar->generation != *prepared);
  };
  for (int look = 0; look < kGoneLooks; ++look) {
    {
      std::lock_guard lock(state.sidecar_lock);
      if (gone()) break;
    }
    std::this_thread::sleep_for(kGoneLookInterval);
  }
  std::unique_ptr<SidecarProcess> taken;
  bool ended = false;
  {
    auto locks = lock_runtime_and_sidecar(state);
    const bool ours = !state.sidecar || !prepared || state.sidecar->generation == *prepared;
    const RuntimePhase phase = state.runtime.phase;
    if (gone()) {
      // Only a close-prepared or exited run is ended here; a gone state caused by a newer
      // generation is left alone.
      if (ours && (phase == RuntimePhase::kClosePrepared || phase == RuntimePhase::kExited)) {
        taken = std::move(state.sidecar);
        state.runtime.origin.reset();
        state.runtime.picker.settle();
        state.runtime.phase = RuntimePhase::kExited;
        ended = true;
      }
    } else if (phase == RuntimePhase::kClosePrepared) {
      state.runtime.phase = RuntimePhase::kRunning;
    }
  }
  if (taken) terminate_sidecar_process(*taken);
  if (ended) show_recovery_page(app, "runtime_stopped");
  taken.reset();
}

// The close could not go ahead: offer a forced stop while a sidecar is held.
Result<void> close_failed(const HostAppRef& app, AppState& state, const Error& error) {
  std::optional<std::uint64_t> held;
  {
    std::lock_guard lock(state.sidecar_lock);
    if (state.sidecar) held = state.sidecar->generation;
  }
  // With no sidecar held there is nothing to force-stop, so the original error is returned with
  // context.
  if (!held) return fail("Desktop lifecycle cannot stop while another operation is in progress: " + error.message());
  const DialogAnswer answer = app->ask(
      quit_dialog(state, label_text(state, "close_failed") + "\n\n" + error.message(), {"force_quit", "return_app"}));
  // Index 0 is force_quit here; anything else, a closed dialog included, cancels the close.
  if (answer == 0u) return force_stop_sidecar(app, held);
  return fail(kCancelled);
}

}  // namespace

// --- Close, stop and resume ----------------------------------------------------------------------

bool reports_active_work(const json::Value& close_state) {
  const json::Value* count = close_state.find("activeWorkCount");
  // Only a positive unsigned count means active work; a missing field, 0, -1 or "2" all mean none
  // and lead to the orderly stop.
  return count && count->kind() == json::Value::Kind::kUnsigned && count->as_unsigned() > 0;
}

Result<void> request_close(const HostAppRef& app, CloseReason reason) {
  auto state = app->state();
  std::optional<Error> failure;
  {
    std::lock_guard lock(state->runtime_lock);
    if (state->runtime.phase != RuntimePhase::kRunning) {
      failure = Error(kBusy);
    } else {
      // The phase changes under the same lock as the check, so a second request_close sees
      // close-prepared and is refused as busy.
      clear_pending_update_unless_installing(*state);
      state->runtime.picker.settle();
      state->runtime.phase = RuntimePhase::kClosePrepared;
    }
  }
  if (!failure) {
    std::optional<std::uint64_t> prepared;
    // This stays kNotRunning when the slot is empty; prepared is set exactly when a request is
    // sent, so *prepared below holds a value whenever answer succeeded.
    Result<json::Value> answer = fail(kNotRunning);
    {
      std::lock_guard lock(state->sidecar_lock);
      if (state->sidecar) {
        prepared = state->sidecar->generation;
        answer = request_control_response(
            *state->sidecar,
            control_message("prepare-close", {{"reason", json::Value::string(std::string(reason))}}), "close-state");
      }
    }
    if (answer) {
      if (!reports_active_work(*answer)) return stop_sidecar(app, prepared);
      return ask_about_active_work(app, *state, *prepared);
    }
    failure = std::move(answer.error());
    // The phase is settled before close_failed asks: the run may be ended with the recovery page
    // or returned to running.
    settle_failed_prepare(app, *state, prepared);
  }
  return close_failed(app, *state, *failure);
}

Result<void> stop_sidecar(const HostAppRef& app, std::optional<std::uint64_t> generation) {
  auto state = app->state();
  {
    std::lock_guard lock(state->runtime_lock);
    // A stop without a prior successful prepare is refused.
    if (state->runtime.phase != RuntimePhase::kClosePrepared) return fail("Desktop sidecar is not ready to stop");
  }
  show_bootstrap_page(app, "stopping", std::nullopt);
  std::unique_ptr<SidecarProcess> taken;
  {
    std::lock_guard lock(state->sidecar_lock);
    if (!state->sidecar) return fail(kNotRunning);
    // A nullopt generation accepts whatever sidecar is in the slot.
    if (generation && state->sidecar->generation != *generation) return fail(kChangedWhileClosing);
    taken = std::move(state->sidecar);
  }
  {
    std::lock_guard lock(state->runtime_lock);
    state->runtime.phase = RuntimePhase::kStopping;
  }
  // The stop owns the process now: no slot lock is held through the exchange.
  auto answered = request_control_response(*taken, control_message("shutdown", {{"force", json::Value::boolean(true)}}),
                                           "stopped");
  Result<void> result;
  // After "stopped" the process is reaped within kStopReapSeconds under its process_lock; a failed
  // exchange terminates it instead and returns that error.
  if (answered) {
    std::lock_guard lock(taken->process_lock);
    const auto& process = taken->process.process;
    result = reap_sidecar_process(process ? &*process : nullptr, kStopReapSeconds);
  } else {
    terminate_sidecar_process(*taken);
    result = fail(std::move(answered.error()));
  }
  {
    // Whatever the outcome, the runtime ends stopped with no origin.
    std::lock_guard lock(state->runtime_lock);
    state->runtime.origin.reset();
    state->runtime.phase = RuntimePhase::kStopped;
  }
  taken.reset();
  return result;
}

Result<void> force_stop_sidecar(const HostAppRef& app, std::optional<std::uint64_t> generation) {
  auto state = app->state();
  if (generation) {
    auto locks = lock_runtime_and_sidecar(*state);
    const RuntimePhase phase = state->runtime.phase;
    // Newer means another generation in the slot, or an empty slot while a new run is starting,
    // restarting or updating.
    const bool newer = state->sidecar ? state->sidecar->generation != *generation
                                      : (phase == RuntimePhase::kStarting || phase == RuntimePhase::kRestarting ||
                                         phase == RuntimePhase::kUpdating);
    if (newer) return fail(kChangedWhileClosing);
  }
  show_bootstrap_page(app, "stopping", std::nullopt);
  {
    std::lock_guard lock(state->runtime_lock);
    state->runtime.picker.settle();
    state->runtime.phase = RuntimePhase::kStopping;
  }
  std::unique_ptr<SidecarProcess> taken;
  {
    std::lock_guard lock(state->sidecar_lock);
    // A sidecar of another generation found here stays in its slot, but the phase still moves to
    // stopped.
    if (state->sidecar && (!generation || state->sidecar->generation == *generation)) taken = std::move(state->sidecar);
  }
  if (taken) terminate_sidecar_process(*taken);
  {
    std::lock_guard lock(state->runtime_lock);
    state->runtime.origin.reset();
    state->runtime.phase = RuntimePhase::kStopped;
  }
  taken.reset();
  return {};
}

Result<void> resume_close(const HostAppRef& app, std::optional<std::uint64_t> generation) {
  auto state = app->state();
  {
    std::lock_guard lock(state->runtime_lock);
    if (state->runtime.phase != RuntimePhase::kClosePrepared) return fail("Desktop sidecar is not waiting to close");
  }
  std::uint64_t noted = 0;
  {
    std::lock_guard lock(state->sidecar_lock);
    if (!state->sidecar) return fail(kNotRunning);
    if (generation && state->sidecar->generation != *generation) return fail(kChangedWhileResuming);
    noted = state->sidecar->generation;
    // A failed "resume" returns at once and leaves the phase close-prepared.
    OVISK_TRY(request_control_response(*state->sidecar, control_message("resume"), "resumed"));
  }
  std::unique_ptr<SidecarProcess> taken;
  {
    // Checked again under both locks, since the slot may change between the resume exchange and
    // here.
    auto locks = lock_runtime_and_sidecar(*state);
    if (!state->sidecar || state->sidecar->generation != noted) return fail(kChangedWhileResuming);
    const bool closed = state->sidecar->pipe_closed->load();
    if (!closed && state->runtime.phase == RuntimePhase::kClosePrepared) {
      state->runtime.phase = RuntimePhase::kRunning;
      return {};
    }
    if (!closed) return fail(kChangedWhileResuming);
    // The pipe closed during the resume, so the sidecar's run is wound up with the recovery page
    // and an error.
    taken = std::move(state->sidecar);
    state->runtime.origin.reset();
    state->runtime.picker.settle();
    state->runtime.phase = RuntimePhase::kExited;
  }
  terminate_sidecar_process(*taken);
  show_recovery_page(app, "runtime_stopped");
  taken.reset();
  return fail("Desktop sidecar stopped while close was being resumed");
}

}  // namespace ovisk::host
