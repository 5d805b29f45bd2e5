// Compiled into test builds only. End-to-end tests drive the program through a Unix socket whose
// path they pass in TROVANA_TEST_CONTROL: one JSON request per line, one JSON answer per line.
// Requests: {"op":"eval","window":L,"script":BODY} runs BODY as the body of an async function in the
// window's page and answers its (awaited) value; {"op":"window","window":L} answers title, size and
// state; {"op":"windows"}; {"op":"key"}; {"op":"close","window":L}; {"op":"navigate","window":L,
// "url":U}; {"op":"echo_handler","window":L} adds a message handler that answers what it is sent.
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include "app/config.hpp"
#include "common/glib_ptr.hpp"
#include "shell/host.hpp"

namespace trovana::shell {

namespace {

using Answer = std::promise<Json>;

Json error_answer(std::string message) {
  Json a = Json::object();
  a["ok"] = false;
  a["error"] = std::move(message);
  return a;
}

Json ok_answer(Json value) {
  Json a = Json::object();
  a["ok"] = true;
  a["value"] = std::move(value);
  return a;
}

// Completion callback of the asynchronous call started by the eval op. `data` is the heap promise
// that handle gave up, so this function is the one that settles it and frees it.
void eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  GError* raw_error = nullptr;
  glib::ObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
  glib::ErrorPtr error(raw_error);
  // A null value means the call failed or the script threw. The GError message is passed on when
  // there is one; otherwise a generic text is used.
  if (!value) {
    answer->set_value(error_answer(error ? error->message : "evaluation failed"));
  } else {
    // undefined becomes JSON null. Any other value goes through JavaScript's JSON serialisation
    // and is parsed again, so objects come back as structure. Text that strict parsing rejects is
    // sent back as a plain string.
    Json out = nullptr;
    if (!jsc_value_is_undefined(value.get())) {
      glib::CharsPtr text(jsc_value_to_json(value.get(), 0));
      if (text) {
        auto parsed = json::parse_strict(text.get(), 4096);
        out = parsed ? *parsed : Json(text.get());
      }
    }
    answer->set_value(ok_answer(std::move(out)));
  }
  // After the eval branch of handle returns, only this callback holds the promise, so it is
  // deleted here exactly once.
  delete answer;
}

gboolean echo_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // The page gets back exactly the value it sent. Returning TRUE tells WebKit the reply is being
  // handled.
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// The visible menu item with that label in any shown menu, or nullptr.
GtkMenuItem* find_menu_item(GtkWidget* widget, const std::string& text) {
  // Depth-first search in child order, so the first match wins. A hidden item is never matched
  // itself, but the search still descends into it if it is a container.
  if (GTK_IS_MENU_ITEM(widget) && gtk_widget_get_visible(widget)) {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (label && text == label) return GTK_MENU_ITEM(widget);
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  // gtk_container_get_children returns a new list, so it is freed here. The children themselves
  // are not.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkMenuItem* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = find_menu_item(GTK_WIDGET(l->data), text);
  g_list_free(children);
  return found;
}

// Runs on the main thread; completes `answer` now or later.
void handle(AppHost& app, const Json& request, Answer* answer) {
  // Every branch settles the promise and deletes it before returning, except eval, which hands it
  // to eval_done. A missing op becomes "" and falls through to the window lookup: without a main
  // window the answer is "no window main", otherwise "unknown op ".
  auto op = request.value("op", std::string());
  if (op == "windows") {
    Json labels = Json::array();
    for (const auto& w : app.windows()) labels.push_back(w->label);
    answer->set_value(ok_answer(labels));
    delete answer;
    return;
  }
  if (op == "toplevels") {
    // Every visible top-level window of the program, its own windows and any dialog box.
    Json titles = Json::array();
    // Only the list from gtk_window_list_toplevels is freed. A window without a title appears as
    // an empty string.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      auto* window = GTK_WINDOW(l->data);
      if (!gtk_widget_get_visible(GTK_WIDGET(window))) continue;
      const char* title = gtk_window_get_title(window);
      titles.push_back(title ? title : "");
    }
    g_list_free(all);
    answer->set_value(ok_answer(titles));
    delete answer;
    return;
  }
  if (op == "menu_activate") {
    auto text = request.value("text", std::string());
    GtkMenuItem* item = nullptr;
    GList* all = gtk_window_list_toplevels();
    // Only visible top-levels are searched, in list order, and the search stops at the first item
    // found.
    for (GList* l = all; l && !item; l = l->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(l->data))) item = find_menu_item(GTK_WIDGET(l->data), text);
    }
    g_list_free(all);
    if (!item) {
      answer->set_value(error_answer("no shown menu item " + text));
    } else {
      gtk_menu_item_activate(item);
      // The item's parent menu shell is deactivated after activation, so the open menu closes as
      // it would after a click.
      gtk_menu_shell_deactivate(GTK_MENU_SHELL(gtk_widget_get_parent(GTK_WIDGET(item))));
      answer->set_value(ok_answer(nullptr));
    }
    delete answer;
    return;
  }
  if (op == "args") {
    answer->set_value(ok_answer(app.args()));
    delete answer;
    return;
  }
  if (op == "restart") {
    // The connection restarts the program once this answer is written: the process is gone after.
    answer->set_value(ok_answer(nullptr));
    delete answer;
    return;
  }
  if (op == "key") {
    answer->set_value(ok_answer(app.command_key()));
    delete answer;
    return;
  }
  // The remaining ops act on one window, named by the window field and defaulting to main. A
  // window whose view is already gone counts as missing.
  auto label = request.value("window", std::string("main"));
  WindowHost* w = app.window(label);
  if (!w || !w->view) {
    answer->set_value(error_answer("no window " + label));
    delete answer;
    return;
  }
  if (op == "eval") {
    auto script = request.value("script", std::string());
    // From here on, `answer` belongs to eval_done, which is why this branch neither settles nor
    // deletes it.
    webkit_web_view_call_async_javascript_function(w->view, script.c_str(),
                                                   static_cast<gssize>(script.size()), nullptr, nullptr,
                                                   nullptr, nullptr, eval_done, answer);
    return;
  }
  if (op == "window") {
    Json info = Json::object();
    // Size and position are what GTK reports for the window. With no monitor found, the monitor
    // width and height stay 0.
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w->window, &width, &height);
    gtk_window_get_position(w->window, &x, &y);
    const char* uri = webkit_web_view_get_uri(w->view);
    info["title"] = gtk_window_get_title(w->window) ? gtk_window_get_title(w->window) : "";
    info["width"] = width;
    info["height"] = height;
    info["x"] = x;
    info["y"] = y;
    info["visible"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)));
    info["resizable"] = static_cast<bool>(gtk_window_get_resizable(w->window));
    info["maximized"] = static_cast<bool>(gtk_window_is_maximized(w->window));
    info["url"] = uri ? uri : "";
    GdkPixbuf* icon = gtk_window_get_icon(w->window);
    // The icon is reported as [width, height] of the pixbuf, or null when the window has none.
    info["icon"] =
        icon ? Json::array({gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon)}) : Json(nullptr);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    // Once the window has a GdkWindow, its own monitor is used; before that, the display's first
    // monitor.
    GdkMonitor* monitor =
        gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_monitor(display, 0);
    GdkRectangle geo{};
    if (monitor) gdk_monitor_get_geometry(monitor, &geo);
    info["monitorWidth"] = geo.width;
    info["monitorHeight"] = geo.height;
    answer->set_value(ok_answer(info));
    delete answer;
    return;
  }
  if (op == "resize") {
    // A missing width or height defaults to 100 pixels.
    gtk_window_resize(w->window, request.value("width", 100), request.value("height", 100));
    answer->set_value(ok_answer(nullptr));
    delete answer;
    return;
  }
  if (op == "close") {
    gtk_window_close(w->window);
    answer->set_value(ok_answer(nullptr));
    delete answer;
    return;
  }
  if (op == "navigate") {
    auto url = request.value("url", std::string());
    webkit_web_view_load_uri(w->view, url.c_str());
    answer->set_value(ok_answer(nullptr));
    delete answer;
    return;
  }
  if (op == "echo_handler") {
    // Pages then reach this handler through webkit.messageHandlers.trovanaEcho, and the promise
    // they get resolves to whatever they posted.
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "trovanaEcho",
                                                                           nullptr);
    g_signal_connect(w->content, "script-message-with-reply-received::trovanaEcho", G_CALLBACK(echo_message),
                     nullptr);
    answer->set_value(ok_answer(nullptr));
    delete answer;
    return;
  }
  answer->set_value(error_answer("unknown op " + op));
  delete answer;
}

// Runs on its own thread for each connection. Each line is one request; its main-thread work is
// posted and waited for before the next line is read, so a connection has at most one request in
// flight.
void serve_connection(AppHost* app, int fd) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    // A line already buffered is served before reading more, so requests that arrive together in
    // one read are answered in order. End of stream or a read error closes the connection and
    // drops any unterminated tail.
    auto nl = buffer.find('\n');
    if (nl == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    std::string line = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    Json answer;
    auto request = json::parse_strict(line, 512);
    // Malformed JSON, or JSON that is not an object, gets "bad request" without ever reaching the
    // main thread.
    if (!request || !request->is_object()) {
      answer = error_answer("bad request");
    } else {
      // Heap-allocated because handle, or eval_done after it, deletes it. The future is taken
      // first, since this thread blocks on it after handing the promise over.
      auto* promise = new Answer();
      auto future = promise->get_future();
      Json req = *request;
      // The request is copied into the closure because the closure runs later, on the main thread.
      app->run_on_main([app, req, promise] { handle(*app, req, promise); });
      answer = future.get();
    }
    // An indent of -1 keeps the answer on one line, so newline framing holds. The replace handler
    // substitutes invalid UTF-8 instead of throwing.
    std::string out = answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::size_t off = 0;
    // A short write is continued. A failed write stops writing, but the loop still goes on to
    // read.
    while (off < out.size()) {
      ssize_t n = ::write(fd, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // The restart is queued only after its answer has been fully written, so the test reads the
    // answer before the process goes away.
    if (request && request->is_object() && request->contains("op") && (*request)["op"] == "restart") {
      app->run_on_main([app] { app->restart(); });
    }
  }
  ::close(fd);
}

}  // namespace

void test_page_loaded(AppHost& app, WindowHost& window) {
  // Start-up measurements: report the time from exec to the first finished load of the main page,
  // and the resident memory, then end.
  static bool reported = false;
  const char* exit_after = std::getenv("TROVANA_TEST_EXIT_AFTER_LOAD");
  // Reports at most once per process, and only for the main window and only when the variable is
  // non-empty.
  if (reported || !exit_after || !*exit_after || window.label != "main") return;
  reported = true;
  std::FILE* stat = std::fopen("/proc/self/stat", "r");
  unsigned long long start_ticks = 0;
  if (stat) {
    char buf[4096];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, stat);
    buf[n] = 0;
    std::fclose(stat);
    // The command name in field 2 may contain spaces or ')', so the scan starts at the last ')'.
    // Each space after it begins the next field, and field 22 is the start time in clock ticks
    // since boot.
    char* p = std::strrchr(buf, ')');
    for (int field = 2; p && *p; ++p) {
      if (*p == ' ' && ++field == 22) {
        start_ticks = std::strtoull(p + 1, nullptr, 10);
        break;
      }
    }
  }
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  // CLOCK_BOOTTIME counts from boot, as the start time does. For example, a start of 1000 ticks at
  // 100 ticks per second is 10000 ms, so a now of 10250 ms gives 250.0.
  double now_ms = static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
  double ms = now_ms - static_cast<double>(start_ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  long rss_kb = 0;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      // VmRSS is given in kB. atol skips the whitespace before the number.
      if (std::strncmp(line, "VmRSS:", 6) == 0) rss_kb = std::atol(line + 6);
    }
    std::fclose(status);
  }
  std::printf("load-finished-ms %.1f\nrss-kb %ld\n", ms, rss_kb);
  std::fflush(stdout);
  (void)app;
  // Ends the GTK main loop right after printing, so the run stops at the first finished load.
  gtk_main_quit();
}

void create_test_windows(AppHost& app) {
#ifdef TROVANA_TEST_SECOND_WINDOW
  // Start-up measurements compare one window with one window.
  if (const char* m = std::getenv("TROVANA_TEST_EXIT_AFTER_LOAD"); m && *m) return;
  const auto& wc = app.config().main_window;
  // The second window uses the main window's minimum size and start page, but a fixed 640 by 700
  // size.
  app.create_window("second", "Trovana (second)", 640, 700, wc.min_width, wc.min_height, wc.url);
#else
  (void)app;
#endif
}

void start_test_channel(AppHost& app) {
  // An unset or empty variable leaves the program without a test channel.
  const char* path = std::getenv("TROVANA_TEST_CONTROL");
  if (!path || !*path) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating zero, so a path of sizeof sun_path bytes or
  // more is refused.
  if (fd < 0 || std::strlen(path) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "test control socket: unusable path\n");
    return;
  }
  std::strcpy(addr.sun_path, path);
  ::unlink(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    std::fprintf(stderr, "test control socket %s: %s\n", path, std::strerror(errno));
    ::close(fd);
    return;
  }
  // The accept loop and each connection thread run detached and hold `app` by reference, so `app`
  // must outlive them. EINTR is retried; any other accept error ends accepting for good.
  std::thread([&app, fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Several clients can be served at once, one thread each, but their requests still run one
      // at a time on the main thread.
      std::thread(serve_connection, &app, c).detach();
    }
  }).detach();
}

}  // namespace trovana::shell
