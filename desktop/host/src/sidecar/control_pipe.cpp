#include "sidecar/control_pipe.h"

#include <array>
#include <string>
#include <system_error>
#include <thread>

#include "sidecar/child_groups.h"
#include "sidecar/control_message.h"
#include "sidecar/sidecar_process.h"

namespace ovisk::host {

void run_control_pipe_reader(ControlPipeReader reader) noexcept {
  try {
    ChildGroupRegistry registry(reader.generation);
    while (true) {
      auto message = read_control_message(reader.pipe);
      if (!message || !*message) break;  // errors end the thread unreported
      if (auto reply = handle_child_group_request(registry, **message)) {
        std::lock_guard guard(reader.writer->lock);
        if (!write_control_message(reader.writer->pipe, *reply)) break;
        continue;
      }
      if (!reader.events.send(std::move(*message))) break;
    }
  } catch (...) {
  }
  reader.pipe_closed->store(true);
  try {
    reader.events.send(std::nullopt);
  } catch (...) {
  }
  reader.pipe.close();
  reader.writer.reset();
  reader.events.close();
  reader.pipe_closed.reset();
}

Result<ControlPipeEnds> start_control_pipe_reader(platform::PipeConnection connected,
                                                  platform::PipeConnection reader_handle,
                                                  std::uint64_t generation) {
  auto [sender, receiver] = Channel<ControlEvent>::create();
  ControlPipeEnds ends{std::make_shared<ControlWriter>(std::move(connected)),
                       std::make_shared<std::atomic<bool>>(false), std::move(receiver)};
  ControlPipeReader reader{std::move(reader_handle), generation, std::move(sender), ends.writer,
                           ends.pipe_closed};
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
  std::lock_guard exchange(sidecar.request_lock);
  {
    std::lock_guard guard(sidecar.control_writer->lock);
    OVISK_TRY(write_control_message(sidecar.control_writer->pipe, request));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  // A message left by an earlier exchange may answer this one.
  {
    std::lock_guard guard(sidecar.pending_lock);
    for (auto it = sidecar.pending.begin(); it != sidecar.pending.end(); ++it) {
      if (control_response_matches(request, *it, expected_type)) {
        json::Value answer = std::move(*it);
        sidecar.pending.erase(it);
        return answer;
      }
    }
  }
  while (true) {
    ControlEvent event;
    {
      std::lock_guard guard(sidecar.responses_lock);
      auto next = sidecar.responses.recv_until(deadline);
      if (!next) return fail(channel_error(next.error()).context("wait for Desktop sidecar control response"));
      event = std::move(*next);
    }
    if (!event) return fail("Desktop sidecar control channel closed");
    if (control_response_matches(request, *event, expected_type)) return std::move(*event);
    std::lock_guard guard(sidecar.pending_lock);
    sidecar.pending.push_back(std::move(*event));
  }
}

}  // namespace ovisk::host
