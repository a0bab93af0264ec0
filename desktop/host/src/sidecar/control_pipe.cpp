/*
 * Runs the host's reading side of the control pipe and the one-at-a-time request exchange over it.
 * A detached reader thread parses frames and answers child-group requests itself through the
 * shared ControlWriter. It counts every other message in UnreadMessages and then posts it into a
 * channel. request_control_response writes a request, then draws from the pending queue and that
 * channel until a message matches or the deadline passes. Footprints are added by the reader and
 * removed by whoever takes the message, so both sides rely on message_footprint giving the same
 * number for the same value.
 */
#include "sidecar/control_pipe.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <thread>

#include "sidecar/child_groups.h"
#include "sidecar/control_message.h"
#include "sidecar/sidecar_process.h"

namespace ovisk::host {

namespace {

using Clock = std::chrono::steady_clock;

// Heap memory below a value.
std::size_t held_below(const json::Value& v) {
  // An empty string's capacity is what its inline storage holds; only longer texts own heap
  // memory, counted with one extra byte for the terminator.
  static const std::size_t kInline = std::string().capacity();
  auto text = [](const std::string& s) { return s.capacity() > kInline ? s.capacity() + 1 : 0; };
  std::size_t n = text(v.as_string()) + v.items().capacity() * sizeof(json::Value) +
                  v.members().capacity() * sizeof(json::Value::Member);
  for (const auto& item : v.items()) n += held_below(item);
  for (const auto& [key, value] : v.members()) n += text(key) + held_below(value);
  return n;
}

}  // namespace

std::size_t message_footprint(const json::Value& message) { return sizeof(json::Value) + held_below(message); }

bool UnreadMessages::add(std::size_t footprint) {
  std::lock_guard guard(lock_);
  // Subtracting instead of adding avoids overflow, and relies on bytes_ never passing
  // limits_.bytes, which this check keeps true. Example: limit 100, 90 held, footprint 20 gives 20
  // > 10, so the message is refused.
  if (count_ >= limits_.count || footprint > limits_.bytes - bytes_) return false;
  ++count_;
  bytes_ += footprint;
  return true;
}

void UnreadMessages::remove(std::size_t footprint) {
  std::lock_guard guard(lock_);
  // Both counters stop at zero, so a remove without a matching add cannot wrap them.
  count_ -= count_ > 0 ? 1 : 0;
  bytes_ -= std::min(bytes_, footprint);
}

void run_control_pipe_reader(ControlPipeReader reader) noexcept {
  try {
    // The registry lasts as long as this reader and is tied to its sidecar generation.
    ChildGroupRegistry registry(reader.generation);
    while (true) {
      auto message = read_control_message(reader.pipe);
      if (!message || !*message) break;  // errors end the thread unreported
      if (auto reply = handle_child_group_request(registry, **message)) {
        std::lock_guard guard(reader.writer->lock);
        // The reply is written under the writer lock so it cannot interleave with a request frame
        // written by another thread.
        if (!write_control_message(reader.writer->pipe, *reply)) break;
        continue;
      }
      // A refused count ends the reader, and waiting requests then see the end event as if the
      // pipe had broken.
      if (!reader.unread->add(message_footprint(**message))) break;
      if (!reader.events.send(std::move(*message))) break;
    }
  } catch (...) {
  }
  // Set before the end is posted; watch_sidecar_exit polls this flag to learn that the pipe has
  // ended.
  reader.pipe_closed->store(true);
  try {
    reader.events.send(std::nullopt);
  } catch (...) {
  }
  reader.pipe.close();
  reader.writer.reset();
  reader.events.close();
  reader.pipe_closed.reset();
  reader.unread.reset();
}

Result<ControlPipeEnds> start_control_pipe_reader(platform::PipeConnection connected,
                                                  platform::PipeConnection reader_handle,
                                                  std::uint64_t generation, UnreadLimits limits) {
  auto [sender, receiver] = Channel<ControlEvent>::create();
  ControlPipeEnds ends{std::make_shared<ControlWriter>(std::move(connected)),
                       std::make_shared<std::atomic<bool>>(false), std::move(receiver),
                       std::make_shared<UnreadMessages>(limits)};
  ControlPipeReader reader{std::move(reader_handle), generation, std::move(sender), ends.writer,
                           ends.pipe_closed, ends.unread};
  try {
    std::thread(run_control_pipe_reader, std::move(reader)).detach();
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("start the Desktop control-pipe reader"));
  }
  return ends;
}

bool control_response_matches(const json::Value& request, const json::Value& message,
                              std::string_view expected_type) {
  const json::Value* type = message.find("type");
  if (!type || !type->is_string() || type->as_string() != expected_type) return false;
  for (std::string_view key : {"pickerOperationId", "sourceGeneration", "sidecarGeneration"}) {
    const json::Value* wanted = request.find(key);
    if (!wanted) continue;
    const json::Value* echoed = message.find(key);
    if (!echoed || !(*echoed == *wanted)) return false;
  }
  return true;
}

Result<json::Value> request_control_response(SidecarProcess& sidecar, json::Value request,
                                             std::string_view expected_type,
                                             std::chrono::milliseconds timeout) {
  // request_lock keeps exchanges one at a time, so two requests never draw answers from the
  // channel together.
  std::lock_guard exchange(sidecar.request_lock);
  {
    std::lock_guard guard(sidecar.control_writer->lock);
    OVISK_TRY(write_control_message(sidecar.control_writer->pipe, request));
  }
  // The deadline starts after the write; waiting for request_lock or for the write itself does not
  // count.
  const auto deadline = Clock::now() + timeout;
  auto answer = [&sidecar](json::Value message) {
    // A message taken as the answer gives back the unread footprint the reader added for it.
    if (sidecar.unread) sidecar.unread->remove(message_footprint(message));
    return message;
  };

  // A message left by an earlier exchange may answer this one.
  {
    std::lock_guard guard(sidecar.pending_lock);
    for (auto it = sidecar.pending.begin(); it != sidecar.pending.end(); ++it) {
      if (control_response_matches(request, *it, expected_type)) {
        json::Value found = std::move(*it);
        sidecar.pending.erase(it);
        return answer(std::move(found));
      }
    }
  }
  while (true) {
    // Checked before every message, not only when none is waiting: a stream of other messages
    // cannot hold the deadline off.
    if (Clock::now() >= deadline) {
      return fail(channel_error(RecvError::kTimeout).context("wait for Desktop sidecar control response"));
    }
    ControlEvent event;
    {
      // responses_lock is held for a single receive, bounded by the same deadline.
      std::lock_guard guard(sidecar.responses_lock);
      auto next = sidecar.responses.recv_until(deadline);
      if (!next) return fail(channel_error(next.error()).context("wait for Desktop sidecar control response"));
      event = std::move(*next);
    }
    // The reader posts nullopt when it ends, whatever the cause, so this is how a broken pipe
    // reaches the request.
    if (!event) return fail("Desktop sidecar control channel closed");
    if (control_response_matches(request, *event, expected_type)) return answer(std::move(*event));
    std::lock_guard guard(sidecar.pending_lock);
    // A message that does not match stays counted as unread and is kept for a later exchange whose
    // request it answers.
    sidecar.pending.push_back(std::move(*event));
  }
}

}  // namespace ovisk::host
