/*
 * Routes page calls through a fixed table of twelve commands. Each entry says whether the command
 * runs inline on the calling thread or on the bounded command lane, and which caller check
 * applies. run_command reads and validates the named arguments. run_body then checks the caller
 * once by its URL, runs the matching body, and the reply is sent exactly once. The file also holds
 * the caller checks, a query-string reader, and the three runtime start commands, which start the
 * sidecar for the saved project and navigate the caller to its loopback port.
 */
#include "commands/dispatch.h"

#include <array>
#include <cctype>
#include <system_error>

#include "commands/install_update.h"
#include "commands/project_selection.h"
#include "commands/secret_reveal.h"
#include "commands/update_commands.h"
#include "commands/utility_commands.h"
#include "context/application_context.h"
#include "ovisk/base/text.h"
#include "ovisk/base/url.h"
#include "ovisk/platform/paths.h"
#include "sidecar/lifecycle.h"
#include "state/labels.h"

namespace ovisk::host {

namespace fs = std::filesystem;

namespace {

// kInline runs inside dispatch_command; kTask is queued through tasks().spawn_command.
enum class Runs { kInline, kTask };
// Selects which require_* check check_caller applies before a body runs.
enum class Check { kBootstrap, kHealthy, kEither };

struct CommandEntry {
  std::string_view name;
  Runs runs;
  Check check;
};

// Each name here must also have a branch in run_body; a name without one is answered with "has no
// body". Names that take arguments also need a branch in read_args.
constexpr std::array<CommandEntry, 12> kCommands{{
    {"quit_app", Runs::kInline, Check::kBootstrap},
    {"dismiss_update", Runs::kInline, Check::kHealthy},
    {"open_external_url", Runs::kInline, Check::kHealthy},
    {"open_diagnostics_directory", Runs::kInline, Check::kEither},
    {"complete_bootstrap_check", Runs::kTask, Check::kBootstrap},
    {"retry_start_sidecar", Runs::kTask, Check::kBootstrap},
    {"restart_sidecar", Runs::kTask, Check::kHealthy},
    {"confirm_secret_reveal", Runs::kTask, Check::kHealthy},
    {"select_project_directory", Runs::kTask, Check::kEither},
    {"check_update", Runs::kTask, Check::kHealthy},
    {"download_update", Runs::kTask, Check::kHealthy},
    {"install_update", Runs::kTask, Check::kHealthy},
}};

// A linear scan over the twelve entries; nullptr makes dispatch_command return false so the caller
// answers the call itself.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// --- Named arguments, as the window shell reads them -----------------------------------------------

class Args {
 public:
  // Holds references only, so an Args must not outlive the CommandCall it was built from;
  // run_command builds it from the call it is answering.
  Args(const std::string& command, const json::Value& args) : command_(command), args_(args) {}

  Result<std::string> text(std::string_view key) const {
    OVISK_TRY_ASSIGN(const json::Value* v, required(key));
    if (!v->is_string()) return invalid(key, "expected a string");
    return v->as_string();
  }
  Result<bool> boolean(std::string_view key) const {
    OVISK_TRY_ASSIGN(const json::Value* v, required(key));
    if (v->kind() != json::Value::Kind::kBool) return invalid(key, "expected a boolean");
    return v->as_bool();
  }
  Result<std::optional<bool>> optional_boolean(std::string_view key) const {
    const json::Value* v = find(key);
    // A missing key and an explicit null both give an empty optional; any other non-boolean value
    // is an error.
    if (!v || v->is_null()) return std::optional<bool>();
    if (v->kind() != json::Value::Kind::kBool) return invalid(key, "expected a boolean");
    return std::optional<bool>(v->as_bool());
  }
  // A UUID in text form, given back in its hyphenated lower-case form.
  Result<std::string> uuid(std::string_view key) const {
    OVISK_TRY_ASSIGN(const json::Value* v, required(key));
    return uuid_of(key, *v);
  }
  Result<std::optional<std::string>> optional_uuid(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    OVISK_TRY_ASSIGN(std::string id, uuid_of(key, *v));
    return std::optional<std::string>(std::move(id));
  }

 private:
  // Arguments that are not a JSON object make every lookup fail, so each required key reports as
  // missing.
  const json::Value* find(std::string_view key) const { return args_.is_object() ? args_.find(key) : nullptr; }
  Result<const json::Value*> required(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v || v->is_null()) return invalid(key, "missing required key " + std::string(key));
    return v;
  }
  Result<std::string> uuid_of(std::string_view key, const json::Value& v) const {
    if (!v.is_string() || !is_uuid_text(v.as_string())) return invalid(key, "expected a UUID string");
    // Accepted text is lower-cased, so an upper-case id compares equal to the stored one in
    // complete_bootstrap_check.
    return ascii_lower(v.as_string());
  }
  std::unexpected<Error> invalid(std::string_view key, const std::string& why) const {
    // For example: invalid args `version` for command `dismiss_update`: expected a string.
    return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + why);
  }

  const std::string& command_;
  const json::Value& args_;
};

// The table's check of the caller, by its URL read once here.
Result<CheckedCaller> check_caller(Check check, CallerWindow& window, AppState& state) {
  // The URL is read once, and the check and the bootstrap_page flag both use this one string, so a
  // navigation in between cannot make them disagree.
  OVISK_TRY_ASSIGN(std::string url, caller_url(window));
  switch (check) {
    case Check::kBootstrap:
      OVISK_TRY(require_bootstrap_page_caller(url));
      break;
    case Check::kHealthy:
      OVISK_TRY(require_healthy_origin_caller(url, state));
      break;
    case Check::kEither:
      OVISK_TRY(require_bootstrap_page_or_healthy_origin_caller(url, state));
      break;
  }
  // Computed for every check kind. Under kEither it records which branch admitted the caller.
  const bool bootstrap_page = is_bundled_page_url(url);
  return CheckedCaller{std::move(url), bootstrap_page};
}

// The named arguments each command takes, read before its body runs.
template <class T>
Result<void> ok_or_error(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

// Validates the arguments without keeping them; run_body reads them again. Commands with no branch
// here take no arguments, and any arguments they are given are ignored.
Result<void> read_args(const CommandEntry& entry, const Args& args) {
  const std::string_view n = entry.name;
  if (n == "dismiss_update") return ok_or_error(args.text("version"));
  if (n == "open_external_url") return ok_or_error(args.text("url"));
  if (n == "complete_bootstrap_check") {
    OVISK_TRY(args.uuid("bootstrapOperationId"));
    return ok_or_error(args.boolean("compatible"));
  }
  // A missing or null replaceOccupiedPort is accepted here and becomes false in run_body.
  if (n == "retry_start_sidecar") return ok_or_error(args.optional_boolean("replaceOccupiedPort"));
  if (n == "confirm_secret_reveal") {
    OVISK_TRY(args.text("kind"));
    OVISK_TRY(args.text("id"));
    return ok_or_error(args.text("fieldLabel"));
  }
  if (n == "select_project_directory") return ok_or_error(args.optional_uuid("bootstrapOperationId"));
  return {};
}

// Runs one command's body after its arguments were read; the answer is a JSON text.
// The caller is checked here, by the table, before any body runs.
Result<std::string> run_body(const HostAppRef& app, const CommandEntry& entry, const Args& args, CallerWindow& window) {
  auto state = app->state();
  // A missing state fails the call before any caller check or body runs.
  if (!state) return fail("the application state is not available");
  OVISK_TRY_ASSIGN(const CheckedCaller caller, check_caller(entry.check, window, *state));
  if (entry.name == "complete_bootstrap_check") {
    // The dereferences depend on read_args having already accepted these keys for this command.
    OVISK_TRY_ASSIGN(bool started, complete_bootstrap_check(app, window, caller, *args.uuid("bootstrapOperationId"),
                                                            *args.boolean("compatible")));
    return std::string(started ? "true" : "false");
  }
  if (entry.name == "retry_start_sidecar") {
    OVISK_TRY(retry_start_sidecar(app, window, args.optional_boolean("replaceOccupiedPort")->value_or(false)));
    return std::string("null");
  }
  if (entry.name == "restart_sidecar") {
    OVISK_TRY(restart_sidecar(app, window));
    return std::string("null");
  }
  if (entry.name == "quit_app") {
    OVISK_TRY(quit_app(app));
    return std::string("null");
  }
  if (entry.name == "dismiss_update") {
    OVISK_TRY(dismiss_update(app, *args.text("version")));
    return std::string("null");
  }
  if (entry.name == "open_external_url") {
    OVISK_TRY(open_external_url(app, *args.text("url")));
    return std::string("null");
  }
  if (entry.name == "open_diagnostics_directory") {
    OVISK_TRY(open_diagnostics_directory(app));
    return std::string("null");
  }
  if (entry.name == "confirm_secret_reveal") {
    OVISK_TRY_ASSIGN(bool confirmed,
                     confirm_secret_reveal(app, *args.text("kind"), *args.text("id"), *args.text("fieldLabel")));
    return std::string(confirmed ? "true" : "false");
  }
  if (entry.name == "select_project_directory") {
    OVISK_TRY_ASSIGN(auto selection,
                     select_project_directory(app, window, caller, *args.optional_uuid("bootstrapOperationId")));
    return serialize_project_selection(selection);
  }
  if (entry.name == "check_update") {
    OVISK_TRY_ASSIGN(DesktopUpdateStatus status, check_update(app));
    return serialize_update_status(status);
  }
  if (entry.name == "download_update") {
    OVISK_TRY_ASSIGN(DesktopUpdateStatus status, download_update(app));
    return serialize_update_status(status);
  }
  if (entry.name == "install_update") {
    OVISK_TRY(install_update(app));
    return std::string("null");
  }
  return fail("command " + std::string(entry.name) + " has no body");
}

// Answers the call exactly once. Nothing a body throws gets past here: on the command lane it
// would end only its job unanswered, and inline it would reach the window shell's callback.
void run_command(const HostAppRef& app, const CommandEntry& entry, const CommandCall& call) {
  // This default stays as the answer when a non-standard exception is caught below, so a reply is
  // still sent.
  Result<std::string> answer = fail("command " + std::string(entry.name) + " failed");
  try {
    const Args args(call.command, call.args);
    if (auto read = read_args(entry, args); !read) {
      answer = fail(std::move(read.error()));
    } else {
      answer = run_body(app, entry, args, *call.window);
    }
  } catch (const std::exception& e) {
    answer = fail("command " + std::string(entry.name) + " failed: " + e.what());
  } catch (...) {
  }
  // The reply has its own try, so a responder that throws cannot escape into the command lane or
  // the window shell.
  try {
    call.reply(std::move(answer));
  } catch (...) {
    // The responder could not answer; there is no one else to tell.
  }
}

Result<void> navigate_caller(CallerWindow& window, std::uint16_t port) {
  const std::string url = format_loopback_url(port);
  // The formatted loopback URL must parse; if it does not, the window is not navigated.
  OVISK_TRY(Url::parse(url));
  return window.navigate(url);
}

bool names_directory(const fs::path& path) {
  std::error_code ec;
  // The error_code overload turns permission or lookup errors into false instead of throwing.
  return fs::is_directory(path, ec);  // links followed
}

}  // namespace

bool dispatch_command(const HostAppRef& app, CommandCall call) {
  const CommandEntry* entry = find_command(call.command);
  if (!entry) return false;
  // Inline commands are answered before this returns; a table name always yields true.
  if (entry->runs == Runs::kInline) {
    run_command(app, *entry, call);
    return true;
  }
  // Task commands wait for the runtime, the user or the network: they run on the command lane,
  // whose threads and queue are bounded; a call that finds it full is answered at once.
  std::shared_ptr<CommandCall> shared;
  try {
    shared = std::make_shared<CommandCall>(std::move(call));
    // If spawn_command returns false because the lane is full, control falls through to the busy
    // reply.
    if (app->tasks().spawn_command([app, entry, shared] { run_command(app, *entry, *shared); })) return true;
  } catch (...) {
    // Not queued; answered below when the call is still at hand.
  }
  try {
    // shared is empty only when make_shared itself threw.
    if (shared) shared->reply(fail(kCommandsBusy));
  } catch (...) {
  }
  return true;
}

// --- Caller checks ---------------------------------------------------------------------------------

Result<std::string> caller_url(CallerWindow& window) { return window.url(); }

Result<void> require_bootstrap_page_caller(std::string_view url) {
  if (!is_bundled_page_url(url)) return fail("command is only available to the bundled bootstrap");
  return {};
}

Result<void> require_healthy_origin_caller(std::string_view url, AppState& state) {
  std::optional<std::string> origin;
  {
    // The origin is copied under runtime_lock and compared after the lock is released.
    std::lock_guard lock(state.runtime_lock);
    origin = state.runtime.origin;
  }
  if (!origin) return fail("the Desktop sidecar is not healthy");
  auto caller = Url::parse(url);
  auto healthy = Url::parse(*origin);
  // An unparseable caller URL or origin counts as a mismatch, the same as a different scheme, host
  // or port.
  if (!caller || !healthy || !caller->same_origin(*healthy)) {
    return fail("command caller does not match the healthy Desktop origin");
  }
  return {};
}

Result<void> require_bootstrap_page_or_healthy_origin_caller(std::string_view url, AppState& state) {
  if (is_bundled_page_url(url)) return {};
  return require_healthy_origin_caller(url, state);
}

std::optional<std::string> form_query_value(std::string_view url, std::string_view name) {
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->query) return std::nullopt;
  // '+' becomes a space and %XX is decoded when two hex digits follow; a bare or malformed '%' is
  // kept as is. For example, "a+b%20c" gives "a b c".
  auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '+') {
        out += ' ';
      } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += c;
      }
    }
    return out;
  };
  std::string_view rest = *parsed->query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pairs from "&&" or a trailing '&' are skipped; a pair without '=' has the empty string
    // as its value.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Names are compared after decoding, and the first match wins over any later duplicates.
    if (decode(pair.substr(0, eq)) != name) continue;
    return decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return std::nullopt;
}

// --- Runtime start commands ------------------------------------------------------------------------

Result<bool> complete_bootstrap_check(const HostAppRef& app, CallerWindow& window, const CheckedCaller& caller,
                                      const std::string& bootstrap_operation_id, bool compatible) {
  auto state = app->state();
  const std::optional<std::string> mode = form_query_value(caller.url, "mode");
  {
    std::lock_guard lock(state->runtime_lock);
    // Only the stored id is lower-cased here; the argument was already lower-cased by Args::uuid.
    if (ascii_lower(state->runtime.bootstrap_operation_id) != bootstrap_operation_id) {
      return fail("stale bootstrap operation");
    }
    // Compatibility is recorded before the early returns, so it is stored even when the start is
    // declined.
    state->runtime.webview_compatible = compatible;
  }
  if (!compatible) return false;
  // A page shown in recovery or stopping mode, or a startup recovery error, declines the start:
  // the answer is false rather than an error.
  if (mode == "recovery" || mode == "stopping") return false;
  if (state->startup_recovery_error) return false;
  std::optional<fs::path> project;
  {
    std::lock_guard lock(state->host_state_lock);
    // The project is copied under the lock, and the directory is checked after the lock is
    // released.
    project = state->host_state.recent_project;
  }
  if (!project || !names_directory(*project)) return false;
  // false means an occupied port is not replaced. The call returns true only after the start and
  // the navigation both succeed.
  OVISK_TRY_ASSIGN(std::uint16_t port, start_sidecar_unless_busy(app, *project, false));
  OVISK_TRY(navigate_caller(window, port));
  return true;
}

Result<void> retry_start_sidecar(const HostAppRef& app, CallerWindow& window, bool replace_occupied_port) {
  auto state = app->state();
  std::optional<fs::path> project;
  {
    std::lock_guard lock(state->host_state_lock);
    project = state->host_state.recent_project;
    // Unlike complete_bootstrap_check, a missing project is an error here rather than false.
    if (!project || !names_directory(*project)) return fail("no Desktop project is selected");
  }
  OVISK_TRY_ASSIGN(std::uint16_t port, start_sidecar_unless_busy(app, *project, replace_occupied_port));
  return navigate_caller(window, port);
}

Result<void> restart_sidecar(const HostAppRef& app, CallerWindow& window) {
  auto state = app->state();
  const std::string failed(label(state->language, "runtime_restart_failed"));
  auto port = restart_sidecar_for_project(app);
  // Any error from the restart or the navigation is replaced by the localized label fetched above,
  // so the underlying cause is not returned.
  if (!port || !navigate_caller(window, *port)) return fail(failed);
  return {};
}

}  // namespace ovisk::host
