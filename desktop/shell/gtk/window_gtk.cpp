/*
 * Builds each application window as a GTK toplevel whose vertical box holds an optional menu bar
 * above a WebKitGTK view, and connects the view's signals to the shell's navigation guard, command
 * bridge and window events. Script messages arrive only in the bridge world; they are checked
 * against the application's secret and its grants for the committed page, then given to the
 * application handler with a Responder that replies through the main loop. Each top-frame load is
 * checked by a TopFrameGuard when it starts, when its main request starts, at its response and at
 * its commit, and pop-ups get a guard of their own. Window state changes reach the window's
 * handlers first, then the application as RunEvents, and the asset scheme serves files of
 * whichever application registered it last.
 */
#include <gdk/gdkx.h>
#include <libsoup/soup.h>

#include <algorithm>

#include "bridge.h"
#include "gtk_internal.h"

namespace ovisk::shell {
namespace {

// Reset by each call to register_asset_scheme; once the application is gone, every asset request
// fails as not found.
std::weak_ptr<App::Impl> g_asset_app;  // the application whose assets the scheme serves

Error closed_error() { return Error("the window is closed"); }

}  // namespace

// An allocated height of 1 or less is taken as "not laid out yet", and the natural preferred
// height is used in its place; with no menu bar the height is 0.
int menu_bar_height(Window::Impl& w) {
  if (!w.menubar) return 0;
  int allocated = gtk_widget_get_allocated_height(w.menubar);
  if (gtk_widget_get_realized(w.menubar) && allocated > 1) return allocated;
  int natural = 0;
  gtk_widget_get_preferred_height(w.menubar, nullptr, &natural);
  return natural;
}

// Physical pixels are logical pixels times GTK's integer scale factor: a view of 800x600 at scale
// 2 gives 1600x1200. Before layout, a window of 800x624 with a 24-pixel menu bar gives 800x600.
PhysicalSize client_size(Window::Impl& w) {
  int width = 0, height = 0;
  GtkAllocation view{};
  gtk_widget_get_allocation(GTK_WIDGET(w.view), &view);
  if (gtk_widget_get_realized(GTK_WIDGET(w.view)) && view.width > 1 && view.height > 1) {
    width = view.width;
    height = view.height;
  } else {
    // Not laid out yet: the window's size less the menu bar.
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    height = std::max(0, height - menu_bar_height(w));
  }
  int scale = gtk_widget_get_scale_factor(w.window);
  return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
}

namespace {

// ---- own-asset origin ----

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  // A missing application or an unparsable URL leaves `served` at its initial failure, so both are
  // reported to WebKit as G_IO_ERROR_NOT_FOUND, like any failure from serve_asset.
  auto app = g_asset_app.lock();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto url = Url::parse(uri ? uri : "");
  Result<ServedAsset> served = fail("asset not found");
  if (app && url) served = serve_asset(app->context.assets, *url);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The content moves to the heap and the GBytes frees it through its free function, so the data
  // outlives this handler while WebKit reads from the stream.
  auto* content = new std::string(std::move(served->content));
  GBytes* bytes = g_bytes_new_with_free_func(content->data(), content->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, content);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // Copied once so that one NUL-terminated string can feed both the content-type setter and the
  // header.
  std::string mime(served->mime_type);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // WebKit takes the type from the headers as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These unrefs drop only this handler's own references; the memory stream holds the bytes it
  // reads from.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- command bridge ----

void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  // Must run on the main thread: on_script_message calls it directly inside the signal, and
  // Responder::Impl reaches it only through an idle callback.
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

// Shared by every copy of one Responder. `answered` makes sure just one reply goes out: whichever
// of resolve, reject or the destructor comes first sends it, and the others do nothing.
struct Responder::Impl {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string command;
  std::atomic<bool> answered{false};

  // Takes its own references to the reply and the context, which release() drops when the last
  // Responder goes away.
  Impl(WebKitScriptMessageReply* r, JSCContext* c, std::string cmd)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), command(std::move(cmd)) {}
  ~Impl() {
    // A handler that drops every Responder without answering still sends the page an error naming
    // the command, so the page's call does not wait forever.
    if (!answered.exchange(true)) send(bridge::error_reply("Command " + command + " was not answered"));
    release();
  }

  void answer(std::string text) {
    // exchange returns the old value: after resolve, a later reject finds true and sends nothing.
    if (answered.exchange(true)) return;
    send(std::move(text));
  }

  // Replies on the main thread; the reply keeps its own references.
  void send(std::string text) {
    auto* job = new std::function<void()>(
        [reply = webkit_script_message_reply_ref(reply), context = JSC_CONTEXT(g_object_ref(context)),
         text = std::move(text)] {
          reply_now(reply, context, text);
          webkit_script_message_reply_unref(reply);
          g_object_unref(context);
        });
    // Runs once on the default main context; the unique_ptr deletes the job after it runs.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
          (*fn)();
          return G_SOURCE_REMOVE;
        },
        job, nullptr);
  }

  // Balances the references taken in the constructor.
  void release() {
    // GObject references may be dropped from any thread.
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// The JSON value is wrapped by bridge::value_reply; like reject, it goes through answer(), so only
// the first answer counts.
void Responder::resolve(std::string json_value) { impl_->answer(bridge::value_reply(json_value)); }
void Responder::reject(std::string message) { impl_->answer(bridge::error_reply(message)); }

namespace {

// Returns TRUE in every case, because each path either replies at once or hands the reply to a
// Responder.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  auto app = w->app.lock();
  JSCContext* context = jsc_value_get_context(value);
  // Refused when the application is gone or the message is not a string.
  if (!app || !jsc_value_is_string(value)) {
    reply_now(reply, context, bridge::error_reply("command bridge message refused"));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  // read_message checks the text against the run's secret; its error message is returned to the
  // page as the reply.
  auto call = bridge::read_message(text ? text : "", app->secret);
  g_free(text);
  if (!call) {
    reply_now(reply, context, bridge::error_reply(call.error().message()));
    return TRUE;
  }
  // The caller is the page last committed in the top frame: a load that has only started has not
  // replaced the page that is still running.
  Caller caller = caller_from_url(w->label, w->label, w->committed_url);
  if (auto admitted = app->context.grants.admit(call->command, caller); !admitted) {
    reply_now(reply, context, bridge::error_reply(admitted.error().message()));
    return TRUE;
  }
  if (!app->handler) {
    reply_now(reply, context, bridge::error_reply("Command " + call->command + " has no handler"));
    return TRUE;
  }
  // The Responder exists only once every check has passed, so each refusal above replies directly
  // and never queues an idle job.
  Responder responder(std::make_shared<Responder::Impl>(reply, context, call->command));
  std::shared_ptr<Window::Impl> self;
  // Looks for the shared_ptr that owns this Impl so that the Window handed to the handler keeps it
  // alive. If the window is no longer in the application's list, the call is rejected through the
  // Responder.
  for (auto& candidate : app->windows) {
    if (candidate.get() == w) self = candidate;
  }
  if (!self) {
    responder.reject("the window is closed");
    return TRUE;
  }
  App handle = app->handle();
  app->handler(handle, Invocation{std::move(call->command), std::move(call->args), Window(self), std::move(responder)});
  return TRUE;
}

// ---- the bridge world ----

// Each new top document's bridge world learns whether it may post calls: the main window's with
// the run's token, any other window's (a pop-up shares the opener's scripts) never.
void arm_bridge(WebKitWebView* view, const std::optional<std::string>& token) {
  // The token is the run's secret for the main window's view and std::nullopt for pop-ups, so a
  // pop-up's bridge world is never armed with it.
  std::string script = bridge::arm_script(token);
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, bridge::kWorldName, nullptr, nullptr, nullptr,
                                      nullptr);
}

// ---- navigation and new windows ----

gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, TopFrameGuard& guard) {
  // New-window actions are always let through here; on_create accepts or refuses them.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Decided by the `create` handler, which sees the requested window.
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Returning FALSE hands the decision to WebKit's default handling; this applies to navigation
  // actions and to responses of subframes or subresources.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  // A load the guard has refused never commits, even if its stop came too late for the response.
  if (!guard.check(uri ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// `committed`: the URL of the page before this load. A pop-up's own blank page is its content, so
// its commits are not checked.
void guard_load(WebKitWebView* view, WebKitLoadEvent event, TopFrameGuard& guard, const std::string& committed,
                bool check_commits) {
  // A new load clears `vetted`, so it is checked afresh even when its URL matches the last one
  // allowed.
  if (event == WEBKIT_LOAD_STARTED) guard.vetted.clear();
  // Clearing `refused` here lets a later attempt at a refused URL ask the callback again.
  if (event == WEBKIT_LOAD_FINISHED) {
    // Also the end of a load that was stopped or failed.
    guard.refused.clear();
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    if (!check_commits) return;
    // A document without a request (about:blank) is known only now: a refused one is left for the
    // page before it.
    const char* uri = webkit_web_view_get_uri(view);
    // A refused commit goes back in the history when it can, and otherwise reloads the previous
    // page; with no history and no previous page it is left where it is.
    if (!guard.check(uri ? uri : "")) {
      if (webkit_web_view_can_go_back(view)) {
        webkit_web_view_go_back(view);
      } else if (!committed.empty()) {
        webkit_web_view_load_uri(view, committed.c_str());
      }
    }
    return;
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return;
  // When a page starts the load, the view reports its new URL only from the commit on: the load is
  // checked when its request starts instead. A load the application asked for is known here.
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  // At start, a URL still equal to the committed one means a page started the load and its real
  // target is not known yet; guard_request checks it instead.
  if (event == WEBKIT_LOAD_STARTED && url == committed) return;
  if (!guard.check(url)) webkit_web_view_stop_loading(view);
}

// The request of the top frame's document: the earliest point at which a load a page started is
// known to be the top frame's.
void guard_request(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                   TopFrameGuard& guard) {
  // Only the top frame's main resource is checked; subresources and subframes pass.
  if (webkit_web_view_get_main_resource(view) != resource) return;
  const char* uri = webkit_uri_request_get_uri(request);
  if (!guard.check(uri ? uri : "")) webkit_web_view_stop_loading(view);
}

// Owned by the pop-up's load-changed connection, whose destroy notify deletes it; the
// decide-policy and resource handlers share the same pointer.
struct PopupState {
  TopFrameGuard guard;
  std::string committed;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  return decide_policy(decision, type, static_cast<Window::Impl*>(data)->guard);
}

gboolean on_popup_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
  return decide_policy(decision, type, static_cast<PopupState*>(data)->guard);
}

void on_popup_resource(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request, gpointer data) {
  guard_request(view, resource, request, static_cast<PopupState*>(data)->guard);
}

// guard_load runs before `committed` is updated, so a refused commit can return to the page before
// it.
void on_popup_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* popup = static_cast<PopupState*>(data);
  guard_load(view, event, popup->guard, popup->committed, false);
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    popup->committed = uri ? uri : "";
  }
  // Armed at commit and again at finish, always without a token.
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) arm_bridge(view, std::nullopt);
}

void show_popup(WebKitWebView* view, std::optional<LogicalSize> size,
                const std::function<bool(const std::string&)>& allow) {
  // A plain toplevel window whose only child is the view.
  GtkWidget* popup = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (size) gtk_window_set_default_size(GTK_WINDOW(popup), static_cast<int>(size->width), static_cast<int>(size->height));
  gtk_container_add(GTK_CONTAINER(popup), GTK_WIDGET(view));
  auto* state = new PopupState;
  // A copy of the opener's navigation callback, held in a fresh guard so that the pop-up's vetted
  // and refused state is its own.
  state->guard.allow = allow;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_popup_decide_policy), state);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_popup_resource), state);
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_popup_load_changed), state,
                        [](gpointer s, GClosure*) { delete static_cast<PopupState*>(s); }, GConnectFlags(0));
  // The page's window.close() destroys the pop-up's GTK window.
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), popup);
  // The pop-up's first document may be running already.
  arm_bridge(view, std::nullopt);
  gtk_widget_show_all(popup);
}

bool is_about_blank(const std::string& uri) {
  auto url = Url::parse(uri);
  // Parses the URI, so only a URL with scheme "about" and path "blank" counts; an unparsable
  // string does not.
  return url && url->scheme == "about" && url->path == "blank";
}

struct PendingPopup {
  // A raw pointer to the opener's Impl; `decide` is a copy of the lambda from on_create, which
  // captures the same pointer.
  Window::Impl* window;
  std::string uri;
  std::function<NewWindowResponse(const NewWindowRequest&)> decide;
};

void on_popup_ready(WebKitWebView* popup, gpointer data) {
  auto* p = static_cast<PendingPopup*>(data);
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(popup), &geometry);
  std::optional<LogicalSize> size;
  // A size is passed on only when both dimensions are positive; otherwise the request carries
  // none.
  if (geometry.width > 0 && geometry.height > 0) size = LogicalSize{double(geometry.width), double(geometry.height)};
  if (p->decide({p->uri, size}) == NewWindowResponse::kAllow) {
    show_popup(popup, size, p->window->guard.allow);
  } else {
    gtk_widget_destroy(GTK_WIDGET(popup));
  }
  // Drops the reference taken by g_object_ref_sink in on_create, whichever way the decision went.
  g_object_unref(popup);
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  auto decide = [w](const NewWindowRequest& request) {
    // With no on_new_window callback, every new window is denied.
    return w->on_new_window ? w->on_new_window(request) : NewWindowResponse::kDeny;
  };
  if (!is_about_blank(uri)) {
    // The size is known only once a new view exists; a page elsewhere is decided without it.
    if (decide({uri, std::nullopt}) == NewWindowResponse::kDeny) return nullptr;
    GtkWidget* popup = webkit_web_view_new_with_related_view(view);
    show_popup(WEBKIT_WEB_VIEW(popup), std::nullopt, w->guard.allow);
    return popup;
  }
  // A blank pop-up is decided when it is ready to show, with the size the page asked for.
  GtkWidget* popup = webkit_web_view_new_with_related_view(view);
  // The blank view is kept alive until ready-to-show; on_popup_ready drops this reference.
  g_object_ref_sink(popup);
  // Until then, its bridge world refuses calls like any other pop-up's.
  g_signal_connect(popup, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_COMMITTED) arm_bridge(v, std::nullopt);
                   }),
                   nullptr);
  // Deleted through the destroy notify of the ready-to-show connection.
  auto* pending = new PendingPopup{w, uri, decide};
  g_signal_connect_data(popup, "ready-to-show", G_CALLBACK(on_popup_ready), pending,
                        [](gpointer p, GClosure*) { delete static_cast<PendingPopup*>(p); }, GConnectFlags(0));
  return popup;
}

void on_resource(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request, gpointer data) {
  guard_request(view, resource, request, static_cast<Window::Impl*>(data)->guard);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  // The guard runs first, while committed_url still holds the previous page, which the commit
  // check falls back to.
  guard_load(view, event, w->guard, w->committed_url, true);
  auto app = w->app.lock();
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    w->committed_url = uri ? uri : "";
    // The main window's bridge world gets the run's secret at each commit, and again at finish.
    if (app) arm_bridge(view, app->secret);
  } else if (event == WEBKIT_LOAD_FINISHED && app) {
    // Again in case the committed document's bridge world was not there yet.
    arm_bridge(view, app->secret);
    // kPageLoaded reports the committed URL, which for a stopped or failed load is the page still
    // shown.
    RunEvent loaded;
    loaded.kind = RunEvent::Kind::kPageLoaded;
    loaded.window_label = w->label;
    loaded.url = w->committed_url;
    app->emit(loaded);
  }
}

// ---- window events ----

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  WindowEvent event(WindowEventKind::kCloseRequested);
  w->dispatch(event);
  // Returning TRUE stops GTK's default handling, so a handler that prevents the close keeps the
  // window open.
  return event.close_prevented() ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  int scale = gtk_widget_get_scale_factor(w->window);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  // Scaled like outer_position: (100, 50) at scale 2 becomes (200, 200/2=100)… that is, (200,
  // 100).
  PhysicalPosition position{x * scale, y * scale};
  // Configure events also come with resizes and repaints; only a changed position produces kMoved,
  // and the first event always does since last_position starts empty.
  if (w->last_position && w->last_position->x == position.x && w->last_position->y == position.y) return FALSE;
  w->last_position = position;
  WindowEvent event(WindowEventKind::kMoved);
  w->dispatch(event);
  return FALSE;
}

// The client area is the web view: a resize is known once the view has its new allocation (a
// configure event comes before it).
void on_view_allocated(GtkWidget*, GdkRectangle*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  // Allocations that arrive while the window is being torn down are ignored.
  if (w->destroyed || !w->window) return;
  PhysicalSize size = client_size(*w);
  // Compared in physical pixels, so an allocation of the same size sends no kResized.
  if (w->last_size && w->last_size->width == size.width && w->last_size->height == size.height) return;
  w->last_size = size;
  WindowEvent event(WindowEventKind::kResized);
  w->dispatch(event);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  // Set before dispatch, so Window methods called from a kDestroyed handler already fail with the
  // closed error.
  w->destroyed = true;
  WindowEvent event(WindowEventKind::kDestroyed);
  w->dispatch(event);
  w->window = nullptr;
  w->view = nullptr;
  // The application is told last, after the handlers have run and the widget pointers are cleared.
  if (auto app = w->app.lock()) app->window_destroyed(w);
}

// ---- menu ----

struct MenuAction {
  // Each menu entry gets its own copy, freed by the destroy notify of its activate connection;
  // `window` points to the Impl and is checked through `destroyed` before use.
  PredefinedItem kind;
  Window::Impl* window;
  std::optional<AboutMetadata> about;
};

void run_menu_action(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<MenuAction*>(data);
  Window::Impl* w = action->window;
  if (w->destroyed) return;
  auto edit = [&](const char* command) { webkit_web_view_execute_editing_command(w->view, command); };
  switch (action->kind) {
    case PredefinedItem::kCloseWindow:
      // gtk_window_close goes through delete-event, so kCloseRequested handlers can still prevent
      // this close.
      gtk_window_close(GTK_WINDOW(w->window));
      break;
    case PredefinedItem::kQuit:
      if (auto app = w->app.lock()) App(app).quit_now();
      break;
    case PredefinedItem::kUndo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case PredefinedItem::kRedo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case PredefinedItem::kCut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case PredefinedItem::kCopy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case PredefinedItem::kPaste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case PredefinedItem::kSelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case PredefinedItem::kMinimize:
      gtk_window_iconify(GTK_WINDOW(w->window));
      break;
    case PredefinedItem::kMaximize:
      // Toggles between maximized and restored.
      if (gtk_window_is_maximized(GTK_WINDOW(w->window))) {
        gtk_window_unmaximize(GTK_WINDOW(w->window));
      } else {
        gtk_window_maximize(GTK_WINDOW(w->window));
      }
      break;
    case PredefinedItem::kAbout: {
      GtkWidget* dialog = gtk_about_dialog_new();
      auto* about = GTK_ABOUT_DIALOG(dialog);
      if (action->about) {
        gtk_about_dialog_set_program_name(about, action->about->name.c_str());
        gtk_about_dialog_set_version(about, action->about->version.c_str());
        if (action->about->copyright) gtk_about_dialog_set_copyright(about, action->about->copyright->c_str());
        std::vector<const char*> authors;
        for (const auto& a : action->about->authors) authors.push_back(a.c_str());
        // The authors array must end with nullptr; a size above 1 means there is at least one real
        // name.
        authors.push_back(nullptr);
        if (authors.size() > 1) gtk_about_dialog_set_authors(about, authors.data());
      }
      gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(w->window));
      // Runs a nested main loop until the dialog is closed; only then is it destroyed.
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      break;
    }
    case PredefinedItem::kSeparator:
      break;
  }
}

}  // namespace

bool TopFrameGuard::check(const std::string& url) {
  // With no callback every URL passes. The vetted URL passes without asking again, which matters
  // because one load reaches several checks.
  if (!allow || url == vetted) return true;
  // A refused load reaches several checks; the guard (which may open the address elsewhere) is
  // asked once.
  if (!refused.empty() && url == refused) return false;
  if (allow(url)) {
    vetted = url;
    return true;
  }
  refused = url;
  return false;
}

void install_menu_bar(App::Impl& app, Window::Impl& window) {
  if (window.destroyed || !window.box) return;
  // A window on the screen keeps its client area when its menu bar changes.
  std::optional<std::pair<int, int>> keep;
  // The client area is kept only for a realized window that is not maximized.
  if (gtk_widget_get_realized(window.window) && !gtk_window_is_maximized(GTK_WINDOW(window.window))) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window.window), &width, &height);
    // Example: a window of 800x624 with a 24-pixel bar keeps 800x600; with a new bar of 30 pixels
    // it is resized to 800x630.
    keep = std::pair{width, std::max(0, height - menu_bar_height(window))};
  }
  if (window.menubar) {
    gtk_widget_destroy(window.menubar);
    window.menubar = nullptr;
  }
  // Without an application menu, the old bar is removed and the function returns before any
  // resize.
  if (!app.menu) return;
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Submenu& sub : app.menu->submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    gtk_widget_set_name(top, sub.id.c_str());
    gtk_widget_set_sensitive(top, sub.enabled);
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : sub.items) {
      GtkWidget* entry = item.kind == PredefinedItem::kSeparator ? gtk_separator_menu_item_new()
                                                                 : gtk_menu_item_new_with_label(item.text.c_str());
      if (item.kind != PredefinedItem::kSeparator) {
        // Separators get no handler; every other entry triggers its predefined action.
        auto* action = new MenuAction{item.kind, &window, item.about};
        g_signal_connect_data(entry, "activate", G_CALLBACK(run_menu_action), action,
                              [](gpointer a, GClosure*) { delete static_cast<MenuAction*>(a); }, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  // Packed at the start and moved to index 0, so the bar sits above the view, which was packed at
  // the end.
  gtk_box_pack_start(GTK_BOX(window.box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(window.box), bar, 0);
  gtk_widget_show_all(bar);
  window.menubar = bar;
  if (keep) gtk_window_resize(GTK_WINDOW(window.window), keep->first, keep->second + menu_bar_height(window));
}

void register_asset_scheme(App::Impl& app) {
  g_asset_app = app.self;
  // The scheme is registered on the default web context once per process; later calls only change
  // which application g_asset_app points to.
  static bool registered = false;
  if (registered) return;
  registered = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), on_asset_request, nullptr, nullptr);
  // Registered as secure, so pages from the asset scheme are treated as a secure origin.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        std::string(kAssetScheme).c_str());
}

void Window::Impl::dispatch(WindowEvent& event) {
  // Handlers run before the application hears of the event, so a kCloseRequested handler can
  // prevent the close first; the RunEvent carries only the event's kind.
  for (auto& handler : handlers) handler(event);
  if (auto a = app.lock()) {
    RunEvent run_event;
    run_event.kind = RunEvent::Kind::kWindowEvent;
    run_event.window_label = label;
    run_event.window_event = event.kind();
    a->emit(run_event);
  }
}

Result<std::shared_ptr<Window::Impl>> create_gtk_window(App::Impl& app, WindowConfig config) {
  // Signal handlers get the raw w.get(); the returned shared_ptr, kept by the caller, is what
  // keeps it alive.
  auto w = std::make_shared<Window::Impl>();
  w->app = app.self;
  w->label = config.label;
  w->guard.allow = std::move(config.on_navigation);
  w->on_new_window = std::move(config.on_new_window);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [&](const std::string& source, const char* world) {
    // Every script is injected at document start into the top frame only, into the named world
    // when one is given and into the page's world otherwise.
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  // The bridge first, so that the application's script can already use it. Only the bridge world
  // sees the message handler.
  add_script(bridge::world_script(), bridge::kWorldName);
  add_script(bridge::page_script(), nullptr);
  if (!config.initialization_script.empty()) add_script(config.initialization_script, nullptr);
  // The content manager is released on failure, so no view is ever built without the bridge.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge::kHandlerName,
                                                                               bridge::kWorldName)) {
    g_object_unref(content);
    return fail("register the command bridge");
  }
  g_signal_connect(content, "script-message-with-reply-received::ovisk", G_CALLBACK(on_script_message), w.get());

  w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  // The view holds its own reference to the content manager, so this one can be dropped.
  g_object_unref(content);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "resource-load-started", G_CALLBACK(on_resource), w.get());
  g_signal_connect(w->view, "size-allocate", G_CALLBACK(on_view_allocated), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, config.title.c_str());
  // Sizes are the web view's own: the menu bar comes on top of them.
  if (config.min_inner_size) {
    // The minimum size applies to the view, so the menu bar adds to it.
    gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(config.min_inner_size->width),
                                static_cast<int>(config.min_inner_size->height));
  }
  if (config.position) gtk_window_move(win, static_cast<int>(config.position->x), static_cast<int>(config.position->y));
  if (config.maximized) gtk_window_maximize(win);
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  // The menu bar goes in before the default size is set, so that menu_bar_height counts it: an
  // inner size of 800x600 with a 24-pixel bar gives a default of 800x624.
  install_menu_bar(app, *w);
  gtk_window_set_default_size(win, static_cast<int>(config.inner_size.width),
                              static_cast<int>(config.inner_size.height) + menu_bar_height(*w));

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());

  // The load starts before the window is shown; the box and its children are shown whether the
  // window is or not.
  webkit_web_view_load_uri(w->view, config.url.c_str());
  gtk_widget_show_all(w->box);
  if (config.visible) gtk_widget_show(w->window);
  return w;
}

// ---- Window ----

const std::string& Window::label() const { return impl_->label; }

Result<bool> Window::is_maximized() const {
  // Like the other getters and setters below, it fails with the closed error once the window is
  // destroyed.
  if (impl_->destroyed) return fail(closed_error());
  return gtk_window_is_maximized(GTK_WINDOW(impl_->window)) != FALSE;
}

Result<double> Window::scale_factor() const {
  if (impl_->destroyed) return fail(closed_error());
  return static_cast<double>(gtk_widget_get_scale_factor(impl_->window));
}

Result<PhysicalPosition> Window::outer_position() const {
  if (impl_->destroyed) return fail(closed_error());
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
  int scale = gtk_widget_get_scale_factor(impl_->window);
  // Logical coordinates times the integer scale factor.
  return PhysicalPosition{x * scale, y * scale};
}

Result<PhysicalSize> Window::inner_size() const {
  if (impl_->destroyed) return fail(closed_error());
  return client_size(*impl_);
}

namespace {
std::vector<Monitor> list_monitors(GdkDisplay* display) {
  std::vector<Monitor> out;
  // With a null display the loop never runs and the list is empty.
  for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    // The work area, scaled to physical pixels: a work area at y = 27 on a scale-2 monitor reports
    // y = 54.
    gdk_monitor_get_workarea(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    out.push_back({area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                   static_cast<std::uint32_t>(area.height * scale), static_cast<double>(scale)});
  }
  return out;
}
}  // namespace

Result<std::vector<Monitor>> Window::available_monitors() const {
  if (impl_->destroyed) return fail(closed_error());
  return list_monitors(gtk_widget_get_display(impl_->window));
}

Result<std::vector<Monitor>> App::available_monitors() const {
  GdkDisplay* display = gdk_display_get_default();
  // Unlike the window version, this reads the default display and fails when there is none.
  if (!display) return fail("no display");
  return list_monitors(display);
}

Result<void> Window::unminimize() {
  if (impl_->destroyed) return fail(closed_error());
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  return {};
}

Result<void> Window::show() {
  if (impl_->destroyed) return fail(closed_error());
  gtk_widget_show(impl_->window);
  return {};
}

Result<void> Window::set_focus() {
  if (impl_->destroyed) return fail(closed_error());
  GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
  guint32 time = GDK_CURRENT_TIME;
  // On X11 a real server timestamp is passed; on other backends, GDK_CURRENT_TIME.
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
  gtk_window_present_with_time(GTK_WINDOW(impl_->window), time);
  return {};
}

Result<void> Window::navigate(std::string_view url) {
  if (impl_->destroyed) return fail(closed_error());
  webkit_web_view_load_uri(impl_->view, std::string(url).c_str());
  return {};
}

// The last committed URL, not a load still in progress; it stays readable after the window is
// destroyed.
std::string Window::url() const { return impl_->committed_url; }

void Window::on_window_event(std::function<void(WindowEvent&)> handler) {
  // Handlers are only appended, and each one runs on every later event.
  impl_->handlers.push_back(std::move(handler));
}

// `done` runs at once when the window is destroyed; otherwise it runs later, from the main loop,
// once the async call finishes.
void Window::run_script(std::string body, std::function<void(Result<std::string>)> done) {
  if (impl_->destroyed) {
    done(fail(closed_error()));
    return;
  }
  auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The heap-held callback is owned by this unique_ptr, so it is freed on both paths.
        std::unique_ptr<std::function<void(Result<std::string>)>> cb(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = error ? error->message : "script failed";
          g_clear_error(&error);
          (*cb)(fail(message));
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        // A value with no JSON form (jsc_value_to_json returns NULL) is reported as "null".
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*cb)(text);
      },
      callback);
}

}  // namespace ovisk::shell
