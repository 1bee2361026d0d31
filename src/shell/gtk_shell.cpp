/*
 * Carries out the shell's requests by queuing GTK work on the main loop with OnMain, or with
 * OnMainWait where the caller needs a result. The quitting_ flag is touched only inside
 * main-thread tasks, and once Quit has begun it turns the later window requests into no-ops.
 * MessageDialog and OpenURL block the calling thread until the main thread has answered.
 */
#include "shell/gtk_shell.h"

#include <fmt/format.h>

#include <future>
#include <thread>

namespace kelvarion::shell {

using base::Fail;

void GtkShell::Emit(const std::string& name, const domain::Json& args) {
  // The event is copied into the task, so the caller's texts may go away before the main thread
  // sends it.
  OnMain([this, event = PageEvent{name, args}]() mutable { view_.Emit(std::move(event)); });
}

void GtkShell::Quit() {
  OnMain([this] {
    if (quitting_) return;
    quitting_ = true;
    gtk_widget_hide(GTK_WIDGET(window_));
    // Stopping the instances takes a while; the main loop keeps running meanwhile so the
    // tray and any late GTK work still get their turn.
    std::thread([app = app_, gapp = gapp_] {
      if (auto a = app.lock()) a->shutdown();
      OnMain([gapp] { g_application_quit(gapp); });
    }).detach();
  });
}

void GtkShell::ShowWindow() {
  OnMain([this] {
    if (quitting_) return;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  });
}

void GtkShell::HideWindow() {
  OnMain([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
}

void GtkShell::UnminimiseWindow() {
  OnMain([this] {
    if (quitting_) return;
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
  });
}

base::Result<std::string> GtkShell::MessageDialog(const app::DialogOptions& options) {
  // Waiting here would block the very loop that must show the dialog, so the answer could never
  // come.
  if (IsMainThread()) return Fail("a dialog cannot wait for its answer on the window's own thread");
  if (options.buttons.empty()) return Fail("a dialog needs at least one button");

  struct Pending {
    app::DialogOptions options;
    std::promise<std::string> answer;
  };
  // This state is shared between this caller and the response handler, which runs after the queued
  // task has returned, so neither of them may own it alone.
  auto pending = std::make_shared<Pending>(Pending{options, {}});
  std::future<std::string> answer = pending->answer.get_future();

  OnMain([this, pending] {
    const app::DialogOptions& o = pending->options;
    GtkWidget* dialog = gtk_message_dialog_new(
        window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", o.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
    for (size_t i = 0; i < o.buttons.size(); ++i) {
      // Each button's response id is its index: with the buttons "Keep" and "Delete", pressing
      // Delete reports 1 and the answer is "Delete".
      gtk_dialog_add_button(GTK_DIALOG(dialog), o.buttons[i].c_str(), int(i));
      if (o.buttons[i] == o.defaultButton)
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), int(i));
    }
    // The "response" signal, not a nested main loop: the window stays alive meanwhile.
    using Held = std::shared_ptr<Pending>;
    auto held = std::make_unique<Held>(pending);  // the signal owns it from here
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
          Pending& p = **static_cast<Held*>(data);
          // Escape or the window's close button count as the cancel button.
          const bool chosen = response >= 0 && size_t(response) < p.options.buttons.size();
          p.answer.set_value(chosen ? p.options.buttons[size_t(response)] : p.options.cancelButton);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        held.release(),
        +[](gpointer data, GClosure*) { std::unique_ptr<Held> owned(static_cast<Held*>(data)); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  return answer.get();
}

base::Status GtkShell::OpenURL(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Fail("only http and https addresses can be opened");
  }
  // The address is captured by reference, which holds because this call waits for the task to
  // finish.
  return OnMainWait([this, &url]() -> base::Status {
    g_autoptr(GError) err = nullptr;
    if (!gtk_show_uri_on_window(window_, url.c_str(), GDK_CURRENT_TIME, &err)) {
      return Fail(fmt::format("open {}: {}", url, err != nullptr ? err->message : "no handler"));
    }
    return base::Ok();
  });
}

void GtkShell::SetupTray() {
  OnMain([this] { tray_.Setup(); });
}

void GtkShell::SetTrayVisible(bool visible) {
  OnMain([this, visible] { tray_.SetVisible(visible); });
}

void GtkShell::QuitTray() {
  OnMain([this] { tray_.Quit(); });
}

bool GtkShell::ShowTrayNotification(const std::string& title, const std::string& text) {
  // Waits for the tray's answer on the main thread and returns it.
  return OnMainWait([&] { return tray_.Notify(title, text); });
}

// This is asked directly on the calling thread, unlike the other tray calls.
bool GtkShell::TrayAvailable() { return tray_.HostPresent(); }

}  // namespace kelvarion::shell
