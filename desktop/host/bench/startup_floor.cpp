// The floor of the start-up benchmark: the least a WebKitGTK program does to show the bootstrap
// page the way the host shows it, and nothing of the host: a 1180 x 780 window with a menu bar
// and a web view, a user script at document start (the bootstrap global and a command bridge that
// answers every call with false), and the page and its logo served from memory through the
// secure custom scheme "ovisk".
//   ovisk_startup_floor FD    writes one byte to FD when the page has loaded, then exits
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

namespace ovisk::bench {
std::span<const std::uint8_t> floor_page();
std::span<const std::uint8_t> floor_logo();
}  // namespace ovisk::bench

namespace {

constexpr const char* kInitScript =
    "window.__OVISK_BOOTSTRAP__ = {bootstrapOperationId: '6f1c2f6e-3d5b-4c59-9a7e-1f0c8b2d4e10', language: 'en',"
    " startupRecoveryError: null, theme: 'graphite'};"
    "window.__OVISK__ = Object.freeze({invoke: (command, args) =>"
    " window.webkit.messageHandlers.ovisk.postMessage(JSON.stringify({command, args: args || {}}))"
    ".then((text) => JSON.parse(text))});";

int g_ready_fd = -1;

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::span<const std::uint8_t> body;
  const char* type = nullptr;
  if (path && std::strcmp(path, "/index.html") == 0) {
    body = ovisk::bench::floor_page();
    type = "text/html";
  } else if (path && std::strcmp(path, "/ovisk-logo.svg") == 0) {
    body = ovisk::bench::floor_logo();
    type = "image/svg+xml";
  } else {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean answer(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), "false");
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (g_ready_fd >= 0) {
    (void)!write(g_ready_fd, "1", 1);
    close(g_ready_fd);
    g_ready_fd = -1;
  }
  gtk_main_quit();
}

GtkWidget* menu_bar() {
  GtkWidget* bar = gtk_menu_bar_new();
  const char* menus[][4] = {{"ovisk", "About ovisk", "Hide", "Quit"},
                            {"Edit", "Undo", "Redo", "Select All"},
                            {"View", "Fullscreen", nullptr, nullptr},
                            {"Window", "Minimize", "Maximize", "Close"}};
  for (const auto& m : menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(m[0]);
    GtkWidget* menu = gtk_menu_new();
    for (int i = 1; i < 4 && m[i]; ++i) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(m[i]));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_ready_fd = std::atoi(argv[1]);
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "ovisk", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "ovisk");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kInitScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ovisk", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ovisk", G_CALLBACK(answer), nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "ovisk");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_box_pack_start(GTK_BOX(box), menu_bar(), FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ovisk://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return g_ready_fd < 0 ? 0 : 1;
}
