#pragma once

// A started sidecar proves itself with its first control message: "ready" with its identity and
// port, or a refusal. Before it, it may announce once that it recovers from an earlier run and
// needs more time.

#include <chrono>
#include <cstdint>
#include <string>

#include "ovisk/base/error.h"
#include "ovisk/base/json.h"
#include "sidecar/control_pipe.h"

namespace ovisk::host {

struct ProcessGuard;

// A start that the sidecar refused. Callers recognise it with `startup_failure_of`; the codes
// "port_in_use" and "port_draining" make the start try the next port.
struct StartupFailure {
  std::string code;
  std::string message;
};

// "Desktop sidecar startup failed ({code}): {message}", carrying the StartupFailure.
Error startup_failure_error(StartupFailure failure);
const StartupFailure* startup_failure_of(const Error& error);
// The diagnostic form: the type's name and both fields with their values.
std::string debug_string(const StartupFailure& failure);

struct ReadinessLimits {
  std::chrono::milliseconds first_wait{20'000};
  // Added after an announced recovery's own time-out.
  std::chrono::milliseconds recovery_grace{10'000};
};

inline constexpr std::chrono::seconds kMaxStartupRecovery{360};

// Checks a "startup-recovery-begin" announcement made at `now` and gives the deadline it leaves:
// the later of `deadline` and now + its time-out + the grace.
Result<std::chrono::steady_clock::time_point> extend_readiness_deadline(
    const json::Value& announcement, std::uint64_t generation,
    std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now,
    std::chrono::milliseconds grace);

// The first message other than a recovery announcement. The pipe's end before any message is
// given as the message {"type":"eof"}, a refusal like any other. The messages taken leave `unread`.
Result<json::Value> wait_for_sidecar_readiness(ControlReceiver& responses, std::uint64_t generation,
                                               const ReadinessLimits& limits = {},
                                               UnreadMessages* unread = nullptr);

// The port to record, or the error; the Job is terminated first where the check says so.
Result<std::uint16_t> check_first_control_message(const json::Value& message, std::uint64_t generation,
                                                  std::uint32_t pid, std::uint16_t requested_port,
                                                  ProcessGuard& guard);

}  // namespace ovisk::host
