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

// What the messages handed on by the reader and not yet taken as an answer may hold at once, in
// the channel and in a sidecar's pending queue together. Only late or unasked-for messages stay
// unread, so a sidecar that leaves more is treated as one whose pipe broke.
struct UnreadLimits {
  std::size_t bytes = std::size_t{32} << 20;  // as `message_footprint` counts them
  std::size_t count = 4096;
};

// The unread messages of one run: the reader adds each message it hands on; whoever takes one as
// an answer (the readiness wait, a request) removes it.
class UnreadMessages {
 public:
  explicit UnreadMessages(UnreadLimits limits) : limits_(limits) {}
  // False, adding nothing, when the message would pass a limit.
  bool add(std::size_t footprint);
  void remove(std::size_t footprint);

 private:
  std::mutex lock_;
  const UnreadLimits limits_;
  std::size_t bytes_ = 0;
  std::size_t count_ = 0;
};

// The memory a parsed message holds, near enough: its values, the arrays that hold them and the
// texts too long for a string's own storage. A 1 MiB payload can hold far more than 1 MiB.
std::size_t message_footprint(const json::Value& message);

struct ControlPipeReader {
  platform::PipeConnection pipe;  // the reader's own handle
  std::uint64_t generation = 0;
  ControlSender events;
  std::shared_ptr<ControlWriter> writer;
  std::shared_ptr<std::atomic<bool>> pipe_closed;
  std::shared_ptr<UnreadMessages> unread;
};

// Body of the reader thread. Whatever ends it (the pipe's end, a malformed frame, a failed write,
// a receiver that has gone, too many unread messages, even an exception), it sets `pipe_closed`,
// posts the end and releases the sending end, so a waiting request always wakes.
void run_control_pipe_reader(ControlPipeReader reader) noexcept;

// Starts the reader thread (detached) over a duplicate of the connected pipe.
struct ControlPipeEnds {
  std::shared_ptr<ControlWriter> writer;
  std::shared_ptr<std::atomic<bool>> pipe_closed;
  ControlReceiver responses;
  std::shared_ptr<UnreadMessages> unread;
};
Result<ControlPipeEnds> start_control_pipe_reader(platform::PipeConnection connected,
                                                  platform::PipeConnection reader_handle,
                                                  std::uint64_t generation, UnreadLimits limits = {});

// Whether `message` answers `request`: its type is `expected_type`, and each of
// pickerOperationId, sourceGeneration and sidecarGeneration that the request carries is echoed as
// the same JSON value.
bool control_response_matches(const json::Value& request, const json::Value& message,
                              std::string_view expected_type);

inline constexpr std::chrono::milliseconds kControlResponseTimeout{10'000};

// Writes the request and waits for its answer, one exchange at a time per sidecar. The time-out
// counts from the write, whatever arrives meanwhile.
Result<json::Value> request_control_response(SidecarProcess& sidecar, json::Value request,
                                             std::string_view expected_type,
                                             std::chrono::milliseconds timeout = kControlResponseTimeout);

}  // namespace ovisk::host
