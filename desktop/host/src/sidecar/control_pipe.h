#pragma once

// The host's side of a running control pipe: the reader thread that answers child-group requests
// and hands every other message on, and the one-at-a-time request exchange.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "ovisk/base/error.h"
#include "ovisk/base/json.h"
#include "ovisk/platform/control_pipe.h"
#include "sidecar/channel.h"

namespace ovisk::host {

struct SidecarProcess;

// The connected pipe under the lock that every whole-frame write holds.
struct ControlWriter {
  explicit ControlWriter(platform::PipeConnection p) : pipe(std::move(p)) {}
  std::mutex lock;
  platform::PipeConnection pipe;
};

// What the reader thread hands on: a message, or nullopt once the pipe has ended. The end is told
// apart from every message, so a sidecar cannot fake it with a message of its own.
using ControlEvent = std::optional<json::Value>;
using ControlSender = Channel<ControlEvent>::Sender;
using ControlReceiver = Channel<ControlEvent>::Receiver;

struct ControlPipeReader {
  platform::PipeConnection pipe;  // the reader's own handle
  std::uint64_t generation = 0;
  ControlSender events;
  std::shared_ptr<ControlWriter> writer;
  std::shared_ptr<std::atomic<bool>> pipe_closed;
};

// Body of the reader thread. Whatever ends it (the pipe's end, a malformed frame, a failed write,
// a receiver that has gone, even an exception), it sets `pipe_closed`, posts the end and releases
// the sending end, so a waiting request always wakes.
void run_control_pipe_reader(ControlPipeReader reader) noexcept;

// Starts the reader thread (detached) over a duplicate of the connected pipe.
struct ControlPipeEnds {
  std::shared_ptr<ControlWriter> writer;
  std::shared_ptr<std::atomic<bool>> pipe_closed;
  ControlReceiver responses;
};
Result<ControlPipeEnds> start_control_pipe_reader(platform::PipeConnection connected,
                                                  platform::PipeConnection reader_handle,
                                                  std::uint64_t generation);

// Whether `message` answers `request`: its type is `expected_type`, and each of
// pickerOperationId, sourceGeneration and sidecarGeneration that the request carries is echoed as
// the same JSON value.
bool control_response_matches(const json::Value& request, const json::Value& message,
                              std::string_view expected_type);

inline constexpr std::chrono::milliseconds kControlResponseTimeout{10'000};

// Writes the request and waits for its answer, one exchange at a time per sidecar.
Result<json::Value> request_control_response(SidecarProcess& sidecar, json::Value request,
                                             std::string_view expected_type,
                                             std::chrono::milliseconds timeout = kControlResponseTimeout);

}  // namespace ovisk::host
