// Native message dialogs: a GtkMessageDialog of the information kind with the caller's buttons.

#include "gtk_internal.h"

namespace ovisk::shell {
namespace {

struct PendingDialog {
  std::function<void(MessageDialogAnswer)> done;
  std::size_t buttons = 0;
  MessageDialogAnswer answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  // Closing the dialog (Escape, the window's close button) is no choice.
  if (response >= 0 && static_cast<std::size_t>(response) < pending->buttons) pending->answer = response;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The answer goes out when the dialog goes, also when it goes with its parent or the application.
void on_destroy(GtkWidget*, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  pending->done(pending->answer);
}

struct ScriptedPress {
  GtkWidget* dialog;
  MessageDialogAnswer answer;
};

gboolean press_scripted(gpointer data) {
  std::unique_ptr<ScriptedPress> press(static_cast<ScriptedPress*>(data));
  const gint response = press->answer ? static_cast<gint>(*press->answer) : GTK_RESPONSE_DELETE_EVENT;
  gtk_dialog_response(GTK_DIALOG(press->dialog), response);
  g_object_unref(press->dialog);
  return G_SOURCE_REMOVE;
}

}  // namespace

void App::show_message_dialog(MessageDialog dialog, std::function<void(MessageDialogAnswer)> done) {
  std::weak_ptr<Impl> weak = impl_;
  run_on_main_thread([weak, dialog = std::move(dialog), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) {
      done(std::nullopt);
      return;
    }
    GtkWindow* parent = nullptr;
    for (auto& w : self->windows) {
      if (w->label == "main" && !w->destroyed) parent = GTK_WINDOW(w->window);
    }
    GtkWidget* widget = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    for (std::size_t i = 0; i < dialog.buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
    }
    auto* pending = new PendingDialog{std::move(done), dialog.buttons.size(), std::nullopt};
    g_signal_connect(widget, "response", G_CALLBACK(on_response), pending);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), pending);
    gtk_widget_show_all(widget);

    DialogHook hook;
    {
      std::lock_guard lock(self->dialog_hook_mutex);
      hook = self->dialog_hook;
    }
    if (!hook) return;
    if (auto scripted = hook(dialog)) {
      g_timeout_add(static_cast<guint>(scripted->delay.count()), press_scripted,
                    new ScriptedPress{GTK_WIDGET(g_object_ref(widget)), scripted->answer});
    }
  });
}

MessageDialogAnswer App::ask(MessageDialog dialog) {
  auto answer = std::make_shared<std::promise<MessageDialogAnswer>>();
  auto future = answer->get_future();
  show_message_dialog(std::move(dialog), [answer](MessageDialogAnswer a) { answer->set_value(a); });
  return future.get();
}

void App::set_dialog_hook(DialogHook hook) {
  std::lock_guard lock(impl_->dialog_hook_mutex);
  impl_->dialog_hook = std::move(hook);
}

}  // namespace ovisk::shell
