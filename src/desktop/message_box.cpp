/*
 * Asks a yes/no question from a worker thread: ask queues show on the main loop and blocks on a
 * promise that on_response fulfils with whether the yes button was chosen. The promise is shared
 * between the queued closure and the Pending record of the signal handler. It stays unanswered
 * only when every holder drops it, and the wait then ends in a failure rather than hanging.
 */
#include "desktop/message_box.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "shell/service.hpp"

namespace trovana::desktop {

namespace {

using Answer = std::promise<bool>;

// Owned by the box's "response" handler; dropping it unanswered breaks the promise, which the
// asking thread sees as a failure.
struct Pending {
  std::shared_ptr<Answer> answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Cleared after the first answer, so a later response only destroys the box.
  if (pending->answer) {
    try {
      pending->answer->set_value(response == GTK_RESPONSE_YES);
    } catch (...) {
    }
    pending->answer.reset();
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_pending(gpointer data, GClosure*) {
  delete static_cast<Pending*>(data);
}

void show(const MessageBox& box, std::shared_ptr<Answer> answer) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                             "%s", box.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), box.yes_label.c_str(), GTK_RESPONSE_YES);
  gtk_dialog_add_button(GTK_DIALOG(dialog), box.no_label.c_str(), GTK_RESPONSE_NO);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(answer)},
                        &free_pending, GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

Result<bool> ask(shell::App& app, const MessageBox& box) {
  auto answer = std::make_shared<Answer>();
  auto future = answer->get_future();
  app.run_on_main([box, answer]() mutable {
    try {
      show(box, std::move(answer));
    } catch (...) {
      // `answer` is dropped unanswered: the asking thread gets a failure.
    }
  });
  // Drops the asker's own reference; if it stayed, a closure discarded unrun would leave the
  // promise alive and future.get would wait forever.
  answer.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail("the message box could not be shown");
  }
}

}  // namespace trovana::desktop
