/*
 * Implements the sidecar's startup handshake. wait_for_sidecar_readiness reads control messages
 * until the first one that is not "startup-recovery-begin", and lets a single such announcement
 * move its deadline through extend_readiness_deadline. check_first_control_message then checks
 * that message against the spawn's generation, pid and requested port. A refusal or an identity
 * mismatch terminates the Job through the guard and returns an error; refusals carry a
 * StartupFailure payload that startup_failure_of reads back.
 */
#include "sidecar/readiness.h"

#include <cmath>

#include "sidecar/child_groups.h"
#include "sidecar/control_message.h"
#include "sidecar/sidecar_process.h"

namespace ovisk::host {

namespace {

using Clock = std::chrono::steady_clock;

bool is_type(const json::Value& message, std::string_view type) {
  const json::Value* t = message.find("type");
  return t && t->is_string() && t->as_string() == type;
}

bool is_unsigned_equal(const json::Value* v, std::uint64_t expected) {
  return is_unsigned_integer(v) && v->as_unsigned() == expected;
}

}  // namespace

// Code "port_in_use" with message "busy" gives "Desktop sidecar startup failed (port_in_use):
// busy"; the payload keeps both fields for callers that pick the next port.
Error startup_failure_error(StartupFailure failure) {
  std::string text = "Desktop sidecar startup failed (" + failure.code + "): " + failure.message;
  return Error(std::move(text)).with_payload(std::move(failure));
}

const StartupFailure* startup_failure_of(const Error& error) { return error.payload<StartupFailure>(); }

std::string debug_string(const StartupFailure& failure) {
  // JSON-encodes each field so quotes and control characters are escaped; invalid UTF-8 is
  // replaced instead of throwing.
  auto quoted = [](const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  return "StartupFailure { code: " + quoted(failure.code) + ", message: " + quoted(failure.message) + " }";
}

Result<Clock::time_point> extend_readiness_deadline(const json::Value& announcement,
                                                    std::uint64_t generation, Clock::time_point deadline,
                                                    Clock::time_point now,
                                                    std::chrono::milliseconds grace) {
  // Only an announcement naming this spawn's generation may stretch the wait; any other generation
  // is refused.
  if (!is_unsigned_equal(announcement.find("sidecarGeneration"), generation)) {
    return fail("Desktop startup recovery generation mismatch");
  }
  const json::Value* timeout = announcement.find("timeoutSeconds");
  using Kind = json::Value::Kind;
  // Every JSON number kind passes this check; negative values are refused by the positivity test
  // below.
  if (!timeout || (timeout->kind() != Kind::kUnsigned && timeout->kind() != Kind::kNegative &&
                   timeout->kind() != Kind::kFloat)) {
    return fail("Desktop startup recovery timeout is invalid");
  }
  const double seconds = timeout->as_double();
  if (!std::isfinite(seconds) || !(seconds > 0)) return fail("Desktop startup recovery timeout is invalid");
  // To the nearest nanosecond; anything above 360 s and 0 ns is refused, however large.
  const double limit = static_cast<double>(kMaxStartupRecovery.count());
  // This coarse bound keeps seconds * 1e9 within what llround can represent; the exact nanosecond
  // check follows. For example, 360.0000000004 s rounds to exactly 360 s and passes, while
  // 360.000000001 s becomes 360000000001 ns and fails.
  if (seconds > limit + 1) return fail("Desktop startup recovery timeout exceeds the Host limit");
  const auto nanos = std::chrono::nanoseconds(std::llround(seconds * 1e9));
  if (nanos > kMaxStartupRecovery) return fail("Desktop startup recovery timeout exceeds the Host limit");
  // The deadline never moves earlier. An announcement of 30 s with 10 s grace, made 5 s into a 20
  // s first wait, gives now + 40 s, which replaces the 15 s left.
  const auto candidate = now + nanos + grace;
  return candidate > deadline ? std::chrono::time_point_cast<Clock::duration>(candidate) : deadline;
}

Result<json::Value> wait_for_sidecar_readiness(ControlReceiver& responses, std::uint64_t generation,
                                               const ReadinessLimits& limits, UnreadMessages* unread) {
  // first_wait bounds the whole wait for a first real message, not each receive; only an
  // announcement moves this deadline.
  auto deadline = Clock::now() + limits.first_wait;
  bool announced = false;
  while (true) {
    auto next = responses.recv_until(deadline);
    if (!next) return fail(channel_error(next.error()).context("wait for Desktop sidecar readiness"));
    // An empty receive means the pipe ended before any message.
    if (!*next) return control_message("eof");
    json::Value message = std::move(**next);
    // Every message taken, the announcement included, leaves the unread record by its footprint.
    if (unread) unread->remove(message_footprint(message));
    if (!is_type(message, "startup-recovery-begin")) return message;
    // A second announcement fails, so the deadline is extended at most once.
    if (announced) return fail("Desktop startup recovery was announced more than once");
    OVISK_TRY_ASSIGN(deadline, extend_readiness_deadline(message, generation, deadline, Clock::now(),
                                                         limits.recovery_grace));
    announced = true;
  }
}

Result<std::uint16_t> check_first_control_message(const json::Value& message, std::uint64_t generation,
                                                  std::uint32_t pid, std::uint16_t requested_port,
                                                  ProcessGuard& guard) {
  if (is_type(message, "ready")) {
    // A "ready" message must carry this spawn's generation, the spawned pid and protocolVersion 1.
    if (!is_unsigned_equal(message.find("sidecarGeneration"), generation) ||
        !is_unsigned_equal(message.find("pid"), pid) || !is_unsigned_equal(message.find("protocolVersion"), 1)) {
      kill_sidecar_job(guard);
      return fail("Desktop sidecar readiness identity mismatch");
    }
    const json::Value* port = message.find("port");
    if (!is_unsigned_integer(port) || port->as_unsigned() > 65535) {
      return fail("Desktop sidecar readiness port is invalid");
    }
    // With requested_port 0 the operating system chose the port, so any reported port is kept.
    // Otherwise it must match: a request for 8765 answered with 8766 fails.
    if (requested_port != 0 && port->as_unsigned() != requested_port) {
      kill_sidecar_job(guard);
      return fail("Desktop sidecar readiness port does not match the requested port");
    }
    return static_cast<std::uint16_t>(port->as_unsigned());
  }
  // Any other type is a refusal. A missing or non-string code or message falls back to
  // "protocol_error" or "unexpected first control message".
  const json::Value* code = message.find("code");
  const json::Value* text = message.find("message");
  StartupFailure failure{code && code->is_string() ? code->as_string() : "protocol_error",
                         text && text->is_string() ? text->as_string() : "unexpected first control message"};
  kill_sidecar_job(guard);
  return fail(startup_failure_error(std::move(failure)));
}

}  // namespace ovisk::host
