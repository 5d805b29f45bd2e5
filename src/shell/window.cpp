// Windows: the web view with the bridge, its signals, and the events they become.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <exception>

#include "app/config.hpp"
#include "common/glib_ptr.hpp"
#include "shell/host.hpp"
#include "shell/main_thread.hpp"

namespace trovana::shell {

namespace {

// The reply handle of one call from a page, released on the main thread whatever thread drops it.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Takes its own references to the reply and the JavaScript context, so both stay valid after the
  // signal handler returns and a service answers later.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    auto* r = reply;
    auto* c = context;
    // The handles are copied into the lambda because this object is already gone when a posted
    // release runs.
    auto release = [r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (on_main_thread()) {
      release();
    } else {
      post_to_main(release);
    }
  }
  // Wraps the text as a JavaScript string in the page's context. The callers below make sure this
  // runs on the main thread.
  void send(const std::string& text) {
    glib::ObjectPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<WindowHost*>(data);
  try {
    std::string text;
    // A message that is not a string arrives as empty text, and on_call handles it like any other
    // call.
    if (jsc_value_is_string(value)) {
      glib::CharsPtr s(jsc_value_to_string(value));
      text = s ? s.get() : "";
    }
    // Shared because the answer callback may run on another thread, after this handler has
    // returned. When on_call returns false, the reply is also handed to park_unanswered.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    bool answered = window->app->on_call(*window, text, [pending](bool ok, Json answer) {
      auto text = bridge::encode_reply(ok, answer);
      // An answer produced on the main thread is sent at once. One from another thread is posted
      // to the main loop with its encoded text moved into the closure.
      if (on_main_thread()) {
        pending->send(text);
      } else {
        post_to_main([pending, text = std::move(text)] { pending->send(text); });
      }
    });
    if (!answered) window->app->park_unanswered(pending);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "command bridge: %s\n", e.what());
  }
  // Returns TRUE in every case, including after a logged exception.
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<WindowHost*>(data);
  // Load start and finish both reach on_page_load, told apart by the flag. Other load events are
  // ignored.
  if (event == WEBKIT_LOAD_STARTED) window->app->on_page_load(*window, false);
  if (event == WEBKIT_LOAD_FINISHED) window->app->on_page_load(*window, true);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<WindowHost*>(data);
  window->app->on_run_event(RunEvent::WindowFocused, window->label);
  // FALSE lets GTK go on handling the focus event.
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* window = static_cast<WindowHost*>(data);
  // Only the iconified bit is tracked. Its previous value is kept on the window, so only a change
  // from minimised to shown is reported.
  bool iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  bool was = window->iconified;
  window->iconified = iconified;
  // Coming back from the minimised state counts as resuming the application.
  if (was && !iconified) window->app->on_run_event(RunEvent::Resumed, window->label);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<WindowHost*>(data);
  window->app->on_window_destroyed(*window);
}

// Pages may not open further windows of their own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void on_logind_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, gpointer data) {
  gboolean sleeping = TRUE;
  g_variant_get(params, "(b)", &sleeping);
  // PrepareForSleep carries true before sleep and false after waking. Only waking is reported,
  // with an empty window label.
  if (!sleeping) static_cast<AppHost*>(data)->on_run_event(RunEvent::Resumed, "");
}

void watch_resume(AppHost* app) {
  // Resuming from suspend counts as resuming the application; without a system bus nothing is lost.
  g_bus_get(
      G_BUS_TYPE_SYSTEM, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // With a null error argument, a failed connection is simply ignored.
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (!bus) return;
        g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                           "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_logind_signal, data, nullptr);
      },
      app);
}

}  // namespace

void AppHost::run_script(WindowHost& window, const std::string& script) {
  // A window without a view does nothing. The script's result is not collected.
  if (!window.view) return;
  webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void AppHost::create_window(std::string label, std::string_view title, int width, int height, int min_width,
                            int min_height, std::string_view url) {
  auto host = std::make_unique<WindowHost>();
  host->label = std::move(label);
  host->app = this;
  // Every window, whatever its label, takes its flags from the main window's configuration. Title,
  // size, minimum size and page come from the arguments.
  const auto& wc = config().main_window;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* const allow[] = {"trovana://localhost/*", nullptr};
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  // The bridge script carrying the per-run key goes in first, then each service's page scripts in
  // the order of services_.
  add_script(bridge::bridge_script(command_key_));
  for (const auto& s : services_) {
    for (const auto& source : s.page_scripts) add_script(source);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge::kHandlerName.data(),
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::trovana", G_CALLBACK(on_script_message),
                   host.get());

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "web-context", webkit_web_context_get_default(), nullptr));
  g_object_unref(content);  // the view holds it
  host->content = content;
  host->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), host.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), host.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  host->window = GTK_WINDOW(window);
  gtk_window_set_title(GTK_WINDOW(window), std::string(title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GdkGeometry hints{};
  hints.min_width = min_width;
  hints.min_height = min_height;
  // Only the minimum size is hinted. The default size only sets the first size.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (wc.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), wc.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), wc.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), wc.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), true);
  // A zero-width icon counts as none. The pixbuf reads the RGBA rows with a stride of width times
  // 4, with no padding.
  if (options_.icon && options_.icon->width > 0) {
    const auto& icon = *options_.icon;
    glib::BytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    glib::ObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                icon.width, icon.height, icon.width * 4));
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), host.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), host.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), host.get());

  // The page URL is the app scheme's localhost origin followed by url, so "index.html" becomes
  // <scheme>://localhost/index.html.
  std::string uri = fmt::format("{}://localhost/{}", assets::kAppScheme, url);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  // The page starts loading before the window is shown, so a window that stays hidden still loads
  // it.
  if (wc.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (wc.visible) gtk_widget_show_all(window);
  // Ownership moves to windows_ last. The host pointer given to every signal handler stays the
  // same after the move.
  windows_.push_back(std::move(host));
}

void AppHost::watch_system_resume() {
  watch_resume(this);
}

}  // namespace trovana::shell
