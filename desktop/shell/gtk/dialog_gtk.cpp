// Native dialogs: a GtkMessageDialog of the information kind with the caller's buttons or GTK's
// own OK and Cancel, and a GtkFileChooserDialog in folder mode.

#include "gtk_internal.h"

namespace ovisk::shell {
namespace {

GtkWindow* main_window_of(App::Impl& app) {
  GtkWindow* parent = nullptr;
  for (auto& w : app.windows) {
    if (w->label == "main" && !w->destroyed) parent = GTK_WINDOW(w->window);
  }
  return parent;
}

template <class Hook>
Hook hook_of(App::Impl& app, Hook App::Impl::*field) {
  std::lock_guard lock(app.dialog_hook_mutex);
  return app.*field;
}

// A scripted press of one of a dialog's own buttons; no button closes the dialog as its window's
// close button would.
struct ScriptedPress {
  GtkWidget* dialog;  // referenced until the press
  GtkWidget* button;  // nullptr: close
};

gboolean press_scripted(gpointer data) {
  std::unique_ptr<ScriptedPress> press(static_cast<ScriptedPress*>(data));
  if (press->button) {
    gtk_button_clicked(GTK_BUTTON(press->button));
  } else {
    gtk_window_close(GTK_WINDOW(press->dialog));
  }
  g_object_unref(press->dialog);
  return G_SOURCE_REMOVE;
}

void schedule_press(GtkWidget* dialog, GtkWidget* button, std::chrono::milliseconds delay) {
  g_timeout_add(static_cast<guint>(delay.count()), press_scripted,
                new ScriptedPress{GTK_WIDGET(g_object_ref(dialog)), button});
}

// ---- Message dialogs ----

// GTK reads C strings: a NUL would end the text there. It is shown as U+FFFD, so nothing after it
// is lost from what the user reads.
std::string whole_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

struct PendingMessage {
  std::function<void(MessageDialogAnswer)> done;
  std::vector<gint> responses;  // the response of each answer index
  MessageDialogAnswer answer;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingMessage*>(data);
  // Closing the dialog (Escape, the window's close button) is no choice.
  for (std::size_t i = 0; i < pending->responses.size(); ++i) {
    if (pending->responses[i] == response) pending->answer = i;
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The answer goes out when the dialog goes, also when it goes with its parent or the application.
void on_message_destroy(GtkWidget*, gpointer data) {
  std::unique_ptr<PendingMessage> pending(static_cast<PendingMessage*>(data));
  pending->done(pending->answer);
}

// What the dialog shows: the text of its message label as displayed, and its buttons' labels.
MessageDialog shown_message(GtkWidget* widget, const std::vector<gint>& responses) {
  MessageDialog shown;
  shown.title = gtk_window_get_title(GTK_WINDOW(widget)) ? gtk_window_get_title(GTK_WINDOW(widget)) : "";
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* c = children; c; c = c->next) {
    if (GTK_IS_LABEL(c->data) && gtk_widget_get_visible(GTK_WIDGET(c->data))) {
      shown.message = gtk_label_get_text(GTK_LABEL(c->data));
      break;
    }
  }
  g_list_free(children);
  for (gint response : responses) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), response);
    const gchar* label = button && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
    shown.buttons.emplace_back(label ? label : "");
  }
  return shown;
}

// ---- Folder picker ----

struct PendingFolder {
  std::function<void(FolderDialogAnswer)> done;
  FolderDialogAnswer answer = std::optional<fs::path>();
};

void on_folder_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingFolder*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    if (!file) {
      pending->answer = fail("the folder picker reported no folder");
    } else {
      // A folder that only a URI names (a remote location) has no local path.
      gchar* path = g_file_get_path(file);
      if (path) {
        pending->answer = std::optional<fs::path>(fs::path(path));
      } else {
        gchar* uri = g_file_get_uri(file);
        pending->answer = fail(std::string("the chosen folder is not a local path: ") + (uri ? uri : ""));
        g_free(uri);
      }
      g_free(path);
      g_object_unref(file);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_folder_destroy(GtkWidget*, gpointer data) {
  std::unique_ptr<PendingFolder> pending(static_cast<PendingFolder*>(data));
  pending->done(std::move(pending->answer));
}

// A scripted choice: the picker goes to the folder, and its accept button is pressed once the
// folder is its current one.
struct ScriptedChoice {
  GtkWidget* dialog;
  fs::path folder;
  int looks = 0;
};

gboolean accept_when_there(gpointer data) {
  auto* choice = static_cast<ScriptedChoice*>(data);
  GFile* current = gtk_file_chooser_get_current_folder_file(GTK_FILE_CHOOSER(choice->dialog));
  gchar* path = current ? g_file_get_path(current) : nullptr;
  const bool there = path && fs::path(path) == choice->folder;
  g_free(path);
  if (current) g_object_unref(current);
  if (!there && ++choice->looks < 100) return G_SOURCE_CONTINUE;
  GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(choice->dialog), GTK_RESPONSE_ACCEPT);
  if (accept && gtk_widget_get_mapped(choice->dialog)) gtk_button_clicked(GTK_BUTTON(accept));
  g_object_unref(choice->dialog);
  delete choice;
  return G_SOURCE_REMOVE;
}

gboolean choose_scripted(gpointer data) {
  auto* choice = static_cast<ScriptedChoice*>(data);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(choice->dialog), choice->folder.c_str());
  g_timeout_add(20, accept_when_there, choice);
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
    const bool ok_cancel = dialog.kind == MessageButtons::kOkCancel;
    // "%s": the message is never read as a format; message dialogs take markup only when asked.
    GtkWidget* widget = gtk_message_dialog_new(
        main_window_of(*self), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_INFO, ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_NONE, "%s",
        whole_text(dialog.message).c_str());
    gtk_window_set_title(GTK_WINDOW(widget), whole_text(dialog.title).c_str());
    auto* pending = new PendingMessage{std::move(done), {}, std::nullopt};
    if (ok_cancel) {
      pending->responses = {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL};
    } else {
      for (std::size_t i = 0; i < dialog.buttons.size(); ++i) {
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
        pending->responses.push_back(static_cast<gint>(i));
      }
    }
    const std::vector<gint> responses = pending->responses;
    g_signal_connect(widget, "response", G_CALLBACK(on_message_response), pending);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_message_destroy), pending);
    gtk_widget_show_all(widget);

    DialogHook hook = hook_of(*self, &Impl::dialog_hook);
    if (!hook) return;
    if (auto scripted = hook(shown_message(widget, responses))) {
      GtkWidget* button = nullptr;
      if (scripted->answer && *scripted->answer < responses.size()) {
        button = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), responses[*scripted->answer]);
      }
      schedule_press(widget, button, scripted->delay);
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

void App::show_folder_dialog(FolderDialog dialog, std::function<void(FolderDialogAnswer)> done) {
  std::weak_ptr<Impl> weak = impl_;
  run_on_main_thread([weak, dialog = std::move(dialog), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) {
      done(std::optional<fs::path>());
      return;
    }
    // GTK's own button texts, in the system's language.
    GtkWidget* widget = gtk_file_chooser_dialog_new(
        dialog.title.c_str(), main_window_of(*self), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Select"), GTK_RESPONSE_ACCEPT,
        nullptr);
    gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(widget), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(widget), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
    auto* pending = new PendingFolder{std::move(done)};
    g_signal_connect(widget, "response", G_CALLBACK(on_folder_response), pending);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_folder_destroy), pending);
    gtk_widget_show_all(widget);

    FolderDialogHook hook = hook_of(*self, &Impl::folder_dialog_hook);
    if (!hook) return;
    FolderDialog shown{gtk_window_get_title(GTK_WINDOW(widget)) ? gtk_window_get_title(GTK_WINDOW(widget)) : ""};
    auto scripted = hook(shown);
    if (!scripted) return;
    if (!scripted->folder) {
      schedule_press(widget, gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL),
                     scripted->delay);
      return;
    }
    g_timeout_add(static_cast<guint>(scripted->delay.count()), choose_scripted,
                  new ScriptedChoice{GTK_WIDGET(g_object_ref(widget)), *scripted->folder});
  });
}

FolderDialogAnswer App::pick_folder(FolderDialog dialog) {
  auto answer = std::make_shared<std::promise<FolderDialogAnswer>>();
  auto future = answer->get_future();
  show_folder_dialog(std::move(dialog), [answer](FolderDialogAnswer a) { answer->set_value(std::move(a)); });
  return future.get();
}

void App::set_folder_dialog_hook(FolderDialogHook hook) {
  std::lock_guard lock(impl_->dialog_hook_mutex);
  impl_->folder_dialog_hook = std::move(hook);
}

}  // namespace ovisk::shell
