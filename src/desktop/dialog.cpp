/*
 * Builds the "dialog" service: a page script that replaces window.alert and window.confirm with
 * calls to its `message` and `confirm` commands, and those two commands, which share show_box.
 * show_box checks the arguments on the calling thread, rejecting the call at the first bad field,
 * then queues a GTK message box on the main loop. The reply is settled from the box's "response"
 * handler, whose Pending record holds it until the handler is disconnected.
 */
#include "desktop/dialog.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "app/config.hpp"

namespace trovana::desktop {

// The flag keeps a second run of the script from wrapping the functions again. invoke turns a
// synchronous throw into a rejected promise, so alert can ignore every failure and confirm always
// returns a promise rather than a boolean.
std::string_view dialog_page_script() {
  return R"JS((function () {
  if (window.__trovanaDialogInstalled) return;
  window.__trovanaDialogInstalled = true;
  function text(value) {
    return value === undefined ? '' : String(value);
  }
  function invoke(command, args) {
    try {
      return window.trovana.invoke(command, args);
    } catch (e) {
      return Promise.reject(String(e));
    }
  }
  window.alert = function (message) {
    invoke('plugin:dialog|message', { message: text(message) }).catch(function () {});
  };
  window.confirm = function (message) {
    return invoke('plugin:dialog|confirm', { message: text(message) });
  };
})();
)JS";
}

namespace {

enum class Buttons { Ok, OkCancel };

struct Pending {
  shell::Reply reply;
  Buttons buttons;
};

// Shows a box on the main loop and answers the call when the user closes it: null for a message,
// true or false for a question.
void show_box(shell::App& app, shell::Invocation call, Buttons buttons) {
  auto reader = json::ObjectReader::of(call.args);
  if (!reader) return call.reply.reject(reader.error());
  auto message = reader->string("message");
  if (!message) return call.reply.reject(message.error());
  auto title = reader->optional_string("title");
  if (!title) return call.reply.reject(title.error());
  auto kind = reader->optional_string("kind");
  if (!kind) return call.reply.reject(kind.error());
  // A missing or unknown kind, e.g. "question", keeps the information icon.
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (*kind == "warning") type = GTK_MESSAGE_WARNING;
  if (*kind == "error") type = GTK_MESSAGE_ERROR;
  std::string heading = title->value_or(std::string(app.config().product_name));
  app.run_on_main([reply = call.reply, buttons, type, heading, text = *message] {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                            buttons == Buttons::Ok ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL,
                                            "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), heading.c_str());
    // Freed by the destroy notify given to g_signal_connect_data, which GLib calls when the
    // handler is disconnected, as happens when the box is destroyed.
    auto* pending = new Pending{reply, buttons};
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          if (p->buttons == Buttons::Ok) {
            p->reply.resolve(nullptr);
          } else {
            // Any response other than OK, such as Cancel or closing the window, answers a question
            // with false.
            p->reply.resolve(response == GTK_RESPONSE_OK);
          }
          gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, G_CONNECT_DEFAULT);
    gtk_widget_show_all(box);
  });
}

}  // namespace

shell::Service make_dialog_service() {
  shell::Service s;
  s.name = "dialog";
  s.page_scripts.emplace_back(dialog_page_script());
  s.commands.emplace("message", [](shell::App& app, shell::Invocation call) {
    show_box(app, std::move(call), Buttons::Ok);
  });
  s.commands.emplace("confirm", [](shell::App& app, shell::Invocation call) {
    show_box(app, std::move(call), Buttons::OkCancel);
  });
  return s;
}

}  // namespace trovana::desktop
