#pragma once

// The host's command handler: the twelve commands that the pages may call, their arguments, the
// caller checks (each command's, from the command table, before its body runs) and the runtime
// start commands.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ovisk/base/error.h"
#include "ovisk/base/json.h"
#include "state/app_state.h"
#include "state/host_app.h"

namespace ovisk::host {

// The web view that made a call.
class CallerWindow {
 public:
  virtual ~CallerWindow() = default;
  // Its current URL, as the window shell reports it at this moment.
  virtual Result<std::string> url() = 0;
  virtual Result<void> navigate(const std::string& url) = 0;
};

// One admitted page call. `reply` is called exactly once: a JSON text, or the error text.
struct CommandCall {
  std::string command;
  json::Value args;  // the JSON object of named arguments
  std::shared_ptr<CallerWindow> window;
  std::function<void(Result<std::string>)> reply;
};

// True when the name is one of the twelve commands (the call is then answered, now or later);
// false for any other name, which the caller answers itself.
bool dispatch_command(const HostAppRef& app, CommandCall call);

// The caller as its command's check saw it: the URL, read once for the call, and whether it is the
// bootstrap page. The bodies go by this and never read the web view's URL again: a page that
// navigates meanwhile changes nothing.
struct CheckedCaller {
  std::string url;
  bool bootstrap_page = false;
};

Result<std::string> caller_url(CallerWindow& window);
Result<void> require_bootstrap_page_caller(std::string_view url);
Result<void> require_healthy_origin_caller(std::string_view url, AppState& state);
// The bootstrap page, else the healthy origin.
Result<void> require_bootstrap_page_or_healthy_origin_caller(std::string_view url, AppState& state);

// The first query parameter `name` of a URL, decoded as form data.
std::optional<std::string> form_query_value(std::string_view url, std::string_view name);

// A page's command that finds the command lane full.
inline constexpr const char* kCommandsBusy = "the Desktop host is busy with other commands";

// The runtime start commands (run on the command lane).
Result<bool> complete_bootstrap_check(const HostAppRef& app, CallerWindow& window, const CheckedCaller& caller,
                                      const std::string& bootstrap_operation_id, bool compatible);
Result<void> retry_start_sidecar(const HostAppRef& app, CallerWindow& window, bool replace_occupied_port);
Result<void> restart_sidecar(const HostAppRef& app, CallerWindow& window);

}  // namespace ovisk::host
