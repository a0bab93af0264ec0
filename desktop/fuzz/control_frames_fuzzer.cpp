// The sidecar's control pipe as the host's reader thread sees it: the input is the byte stream a
// sidecar writes, sent through a real connected pipe. Whatever it holds, the reader ends (no crash,
// no hang), hands on exactly the messages before the first malformed frame in their order, as
// long as the unread ones stay within their limits (nothing is taken here), answers each
// child-group request there with one reply, and every reply is a well-formed frame in the host's
// written form.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "ovisk/base/json.h"
#include "ovisk/platform/control_pipe.h"
#include "sidecar/child_groups.h"
#include "sidecar/control_message.h"
#include "sidecar/control_pipe.h"

namespace {

using ovisk::fuzz::require;
using ovisk::json::Value;
using namespace ovisk::host;
namespace platform = ovisk::platform;

constexpr std::uint64_t kGeneration = 7;
// Small enough for an input to reach.
constexpr UnreadLimits kUnreadLimits{.bytes = 16 << 10, .count = 24};

constexpr std::string_view kReplyErrors[] = {
    "stale sidecar generation",        "invalid registration id",
    "invalid process group",           "missing child-group kind",
    "unsupported child-group kind",    "child group is already complete",
    "registration id was reused",      "process group does not match registration",
    "child group is not registered"};

// One frame of a byte stream: its payload, or nothing when the stream ends or the frame is bad.
struct Frame {
  std::string_view payload;
  bool whole = false;  // a valid length prefix and the full payload
};

Frame next_frame(std::string_view& stream) {
  if (stream.size() < 4) return {};
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(stream[i]);
  if (n == 0 || n > kMaxControlMessageSize || stream.size() - 4 < n) return {};
  Frame f{stream.substr(4, n), true};
  stream.remove_prefix(4 + n);
  return f;
}

const std::string* string_member(const Value& v, std::string_view key) {
  const Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? &m->as_string() : nullptr;
}

struct Expected {
  std::vector<Value> events;    // messages handed on
  std::vector<Value> requests;  // child-group requests, in order
};

// What the sidecar's stream should give: the messages up to the first frame that is incomplete,
// has a bad length, is not one JSON value or not an object with a string "type", or that would
// pass the unread limits.
Expected expected_from(std::string_view stream) {
  Expected out;
  std::size_t unread_bytes = 0;
  while (true) {
    Frame f = next_frame(stream);
    if (!f.whole) return out;
    auto v = ovisk::json::parse_strict(f.payload);
    if (!v) return out;
    const std::string* type = string_member(*v, "type");
    if (!type) return out;
    if (*type == "register-child-group" || *type == "complete-child-group") {
      out.requests.push_back(std::move(*v));
    } else {
      const std::size_t footprint = message_footprint(*v);
      if (out.events.size() == kUnreadLimits.count || unread_bytes + footprint > kUnreadLimits.bytes) return out;
      unread_bytes += footprint;
      out.events.push_back(std::move(*v));
    }
  }
}

// A thread kept for the whole run that runs one job at a time: under AddressSanitizer, starting a
// thread costs many times what one input does.
class Helper {
 public:
  Helper() : thread_([this] { loop(); }) {}

  void start(std::function<void()> job) {
    std::lock_guard guard(lock_);
    job_ = std::move(job);
    changed_.notify_all();
  }

  void wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock guard(lock_);
    while (true) {
      changed_.wait(guard, [this] { return static_cast<bool>(job_); });
      guard.unlock();
      job_();
      guard.lock();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::function<void()> job_;
  std::thread thread_;
};

struct Pair {
  platform::PipeConnection server;
  platform::PipeConnection client;
};

Pair connect_pair() {
  static unsigned counter = 0;
  auto listener = platform::PipeListener::create("frames-" + std::to_string(++counter));
  require(listener.has_value(), "a pipe can be made", listener ? "" : listener.error().chain());
  auto client = platform::open_pipe(listener->name());
  require(client.has_value(), "a pipe can be opened", client ? "" : client.error().chain());
  auto server = std::move(*listener).accept();
  require(server.has_value(), "a pipe can be accepted", server ? "" : server.error().chain());
  return {std::move(*server), std::move(*client)};
}

void check_reply(const Value& request, std::string_view payload,
                 std::set<std::pair<std::uint64_t, std::uint64_t>>& registered) {
  auto reply = ovisk::json::parse_strict(payload);
  require(reply.has_value(), "a reply is JSON", payload);
  auto canonical = encode_control_json(*reply);
  require(canonical && *canonical == payload, "a reply is compact with its keys in order", payload);

  const bool is_register = *string_member(request, "type") == "register-child-group";
  const std::string* type = string_member(*reply, "type");
  require(type && *type == (is_register ? "child-group-registered" : "child-group-complete"),
          "a reply has its request's reply type", payload);
  for (const auto& [key, value] : reply->members()) {
    require(key == "type" || key == "registrationId" || key == "sidecarGeneration" || key == "error",
            "a reply holds only its four keys", payload);
  }
  const Value* generation = reply->find("sidecarGeneration");
  require(generation && generation->kind() == Value::Kind::kUnsigned &&
              generation->as_unsigned() == kGeneration,
          "a reply carries the run's generation", payload);

  const Value* asked_id = request.find("registrationId");
  const bool id_usable = is_unsigned_integer(asked_id);
  const Value* id = reply->find("registrationId");
  require(id && (id_usable ? *id == *asked_id : id->is_null()),
          "a reply echoes an unsigned registration id, else null", payload);

  const Value* error = reply->find("error");
  if (error) {
    bool known = error->is_string();
    if (known) {
      known = false;
      for (auto text : kReplyErrors) known = known || error->as_string() == text;
    }
    require(known, "a reply's error is one of the registry's texts", payload);
    return;
  }
  // A success names a group by the request's own id and pgid.
  const Value* pgid = request.find("pgid");
  require(id_usable && pgid && pgid->kind() == Value::Kind::kUnsigned,
          "only a valid request succeeds", payload);
  const std::pair key{asked_id->as_unsigned(), pgid->as_unsigned()};
  if (is_register) {
    registered.insert(key);
  } else {
    require(registered.contains(key), "only a registered group completes", payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The pipes' folders go in the scratch folder: in memory, and removed at exit.
  ::setenv("XDG_RUNTIME_DIR", ovisk::fuzz::scratch_dir().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream = ovisk::fuzz::as_text(data, size);

  // The reader reads what the sidecar sent on one pipe and answers on another, so the input can
  // end (the sidecar closing its side) while the replies are still read.
  Pair frames = connect_pair();
  Pair replies = connect_pair();
  auto [sender, receiver] = Channel<ControlEvent>::create();
  auto pipe_closed = std::make_shared<std::atomic<bool>>(false);
  ControlPipeReader reader{std::move(frames.server), kGeneration, std::move(sender),
                           std::make_shared<ControlWriter>(std::move(replies.server)), pipe_closed,
                           std::make_shared<UnreadMessages>(kUnreadLimits)};

  static Helper* const sidecar_writer = new Helper;
  static Helper* const reply_reader = new Helper;
  sidecar_writer->start([&] {
    std::span<const char> rest(stream.data(), stream.size());
    while (!rest.empty()) {
      auto n = frames.client.write_some(rest);
      if (!n || *n == 0) break;  // the reader stopped reading
      rest = rest.subspan(*n);
    }
    frames.client.close();
  });
  std::string reply_bytes;
  reply_reader->start([&] {
    char buffer[4096];
    while (true) {
      auto n = replies.client.read_nonblocking(buffer);
      if (!n || *n == 0) break;
      reply_bytes.append(buffer, *n);
    }
    replies.client.close();
  });
  run_control_pipe_reader(std::move(reader));
  sidecar_writer->wait();
  reply_reader->wait();

  require(pipe_closed->load(), "the reader marks the pipe closed when it ends");
  const Expected expected = expected_from(stream);

  std::vector<Value> events;
  bool ended = false;
  while (true) {
    auto event = receiver.recv_until(std::chrono::steady_clock::now());
    if (!event) {
      require(event.error() == RecvError::kClosed, "the channel is closed after the end");
      break;
    }
    require(!ended, "nothing follows the end of the pipe");
    if (*event) {
      events.push_back(std::move(**event));
    } else {
      ended = true;
    }
  }
  require(ended, "the end of the pipe is posted");
  require(events == expected.events, "every other message is handed on, in order");

  std::string_view replies_left = reply_bytes;
  std::set<std::pair<std::uint64_t, std::uint64_t>> registered;
  for (const Value& request : expected.requests) {
    Frame f = next_frame(replies_left);
    require(f.whole, "each child-group request gets a whole reply frame");
    check_reply(request, f.payload, registered);
  }
  require(replies_left.empty(), "no reply beyond the requests");
  return 0;
}
