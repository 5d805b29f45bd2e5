/*
 * Shows a non-modal GTK progress window that can be driven from any thread. show creates the
 * widgets inside a closure run on the main loop. update stores the newest fraction and text under
 * the mutex and keeps at most one redraw closure queued at a time. close destroys the window on
 * the main loop. The Cancel button and the window's close box both set the shared cancelled flag
 * through Link records owned by their signal connections, and callers read that flag through
 * cancelled().
 */
#include "desktop/progress_window.hpp"

#include <gtk/gtk.h>

#include "shell/service.hpp"

namespace trovana::desktop {

// Reached through a shared_ptr so that every queued closure can find it. Every pointer is null
// until show's closure has built the widgets, and null again after close, which is what update and
// close test through window.
struct ProgressWindow::Widgets {
  GtkWidget* window = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* cancel = nullptr;
};

namespace {

// The signal handlers' data, freed with the handler.
struct Link {
  std::shared_ptr<std::atomic<bool>> cancelled;
  GtkWidget* cancel_button;
};

void request_cancel(Link* link) {
  link->cancelled->store(true);
  // Pressed once is enough; the download stops at its next piece and the window closes then.
  gtk_widget_set_sensitive(link->cancel_button, FALSE);
}

void on_cancel(GtkButton*, gpointer data) { request_cancel(static_cast<Link*>(data)); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  request_cancel(static_cast<Link*>(data));
  return TRUE;  // the window stays until the download has stopped
}

// Given to g_signal_connect_data as the destroy notify, so each Link is deleted when its handler
// is disconnected, at the latest when its widget is destroyed.
void free_link(gpointer data, GClosure*) { delete static_cast<Link*>(data); }

}  // namespace

std::shared_ptr<ProgressWindow> ProgressWindow::show(shell::App& app, ProgressWindowTexts texts) {
  // Built with new because the constructor is private. widgets_ is set before anything is queued,
  // so every closure can dereference it.
  std::shared_ptr<ProgressWindow> self(new ProgressWindow(app));
  self->widgets_ = std::make_shared<Widgets>();
  // The closure holds self, which keeps the object alive until the widgets exist.
  app.run_on_main([self, texts = std::move(texts)] {
    Widgets& w = *self->widgets_;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), texts.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w.window), 420, -1);
    gtk_window_set_resizable(GTK_WINDOW(w.window), FALSE);
    gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
    gtk_container_set_border_width(GTK_CONTAINER(w.window), 16);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    GtkWidget* message = gtk_label_new(texts.message.c_str());
    gtk_label_set_xalign(GTK_LABEL(message), 0.0f);
    w.bar = gtk_progress_bar_new();
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(w.bar), TRUE);
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(w.bar), "");
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    w.cancel = gtk_button_new_with_label(texts.cancel_label.c_str());
    gtk_container_add(GTK_CONTAINER(buttons), w.cancel);
    gtk_box_pack_start(GTK_BOX(box), message, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), w.bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(w.window), box);

    // Each connection gets a Link of its own, so each destroy notify frees only its own record.
    g_signal_connect_data(w.cancel, "clicked", G_CALLBACK(on_cancel),
                          new Link{self->cancelled_, w.cancel}, &free_link, GConnectFlags(0));
    g_signal_connect_data(w.window, "delete-event", G_CALLBACK(on_delete),
                          new Link{self->cancelled_, w.cancel}, &free_link, GConnectFlags(0));
    gtk_widget_show_all(w.window);
  });
  return self;
}

void ProgressWindow::update(std::optional<double> fraction, std::string text) {
  {
    std::lock_guard lock(mutex_);
    fraction_ = fraction;
    text_ = std::move(text);
    // A queued redraw copies the fields only when it runs, so it will draw these newest values.
    // For example, three updates before the main loop runs queue one closure, and that closure
    // draws the third update.
    if (redraw_queued_) return;
    redraw_queued_ = true;
  }
  app_.run_on_main([self = shared_from_this()] {
    std::optional<double> fraction;
    std::string text;
    {
      std::lock_guard lock(self->mutex_);
      // Cleared under the lock before the copy, so an update that arrives after the copy queues a
      // fresh redraw instead of being dropped.
      self->redraw_queued_ = false;
      fraction = self->fraction_;
      text = self->text_;
    }
    Widgets& w = *self->widgets_;
    // Null once close has run, so a late update draws nothing.
    if (!w.window) return;
    if (fraction) {
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w.bar), *fraction);
    } else {
      // With no known share, each redraw moves the pulsing bar one step.
      gtk_progress_bar_pulse(GTK_PROGRESS_BAR(w.bar));
    }
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(w.bar), text.c_str());
  });
}

void ProgressWindow::close() {
  app_.run_on_main([self = shared_from_this()] {
    Widgets& w = *self->widgets_;
    if (!w.window) return;
    gtk_widget_destroy(w.window);
    // Resets every pointer; the bar and the button were destroyed along with the window.
    w = Widgets{};
  });
}

}  // namespace trovana::desktop
