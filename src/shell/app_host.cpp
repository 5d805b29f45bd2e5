#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>

#include "app/acl/acl.hpp"
#include "app/config.hpp"
#include "common/glib_ptr.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "shell/services/image.hpp"
#include "shell/host.hpp"
#include "shell/shell.hpp"

extern char** environ;

namespace trovana::shell {

namespace {

constexpr std::string_view kTarget = "trovana_shell";
// Calls of one service run one after another, so this bounds how many services work at once.
constexpr std::size_t kCommandThreads = 16;

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

gboolean run_boxed(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "main-loop task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "main-loop task failed\n");
  }
  return G_SOURCE_REMOVE;
}

void delete_boxed(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_boxed, new std::function<void()>(std::move(fn)), delete_boxed);
}

// The reply handle of one call from a page, released on the main thread whatever thread drops it.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    auto* r = reply;
    auto* c = context;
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
    if (jsc_value_is_string(value)) {
      glib::CharsPtr s(jsc_value_to_string(value));
      text = s ? s.get() : "";
    }
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    bool answered = window->app->on_call(*window, text, [pending](bool ok, Json answer) {
      auto text = bridge::encode_reply(ok, answer);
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
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* options = static_cast<ShellOptions*>(data);
  try {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    assets::Response r = options->serve(uri ? uri : "");
    auto* body = new std::string(std::move(r.body));
    glib::BytesPtr bytes(g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
    glib::ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    glib::ObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
    if (!r.content_type.empty())
      webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (!r.content_type.empty())
      soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  } catch (const std::exception& e) {
    glib::ErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", e.what()));
    webkit_uri_scheme_request_finish_error(request, error.get());
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<WindowHost*>(data);
  if (event == WEBKIT_LOAD_STARTED) window->app->on_page_load(*window, false);
  if (event == WEBKIT_LOAD_FINISHED) window->app->on_page_load(*window, true);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<WindowHost*>(data);
  window->app->on_run_event(RunEvent::WindowFocused, window->label);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* window = static_cast<WindowHost*>(data);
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
  if (!sleeping) static_cast<AppHost*>(data)->on_run_event(RunEvent::Resumed, "");
}

void watch_resume(AppHost* app) {
  // Resuming from suspend counts as resuming the application; without a system bus nothing is lost.
  g_bus_get(
      G_BUS_TYPE_SYSTEM, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (!bus) return;
        g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                           "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_logind_signal, data, nullptr);
      },
      app);
}

}  // namespace

AppHost::AppHost(ShellOptions options, std::string command_key, std::vector<Service> services,
                 std::function<Status(App&)> setup_step)
    : options_(std::move(options)),
      command_key_(std::move(command_key)),
      services_(std::move(services)),
      setup_step_(std::move(setup_step)),
      tasks_(std::make_unique<TaskRuntime>()),
      command_threads_(std::make_unique<TaskRuntime>(kCommandThreads)),
      dispatcher_(*command_threads_) {}

AppHost::~AppHost() {
  // Queued calls finish while the dispatcher and the services they use still exist.
  command_threads_.reset();
}

Result<std::filesystem::path> AppHost::app_data_dir() const {
  return paths::app_data_dir(config().identifier);
}

void AppHost::run_on_main(std::function<void()> fn) {
  post_to_main(std::move(fn));
}

WindowHost* AppHost::window(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

void AppHost::run_script(WindowHost& window, const std::string& script) {
  if (!window.view) return;
  webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void AppHost::emit(std::string_view event, const Json& payload) { deliver(event, std::nullopt, payload); }

void AppHost::emit_to(std::string_view window_label, std::string_view event, const Json& payload) {
  deliver(event, window_label, payload);
}

void AppHost::deliver(std::string_view event, std::optional<std::string_view> window_label, const Json& payload) {
  auto targets = events_.targets(event, window_label);
  if (targets.empty()) return;
  std::string name(event);
  run_on_main([this, targets = std::move(targets), name, payload] {
    for (const auto& t : targets) {
      if (auto* w = window(t.window_label))
        run_script(*w, bridge::dispatch_script(t.frame, t.handler, name, t.event_id, payload));
    }
  });
}

void AppHost::run_exit_hooks() {
  if (on_main_thread()) {
    on_run_event(RunEvent::ExitRequested, "");
    return;
  }
  // The hooks run where they run at a normal exit; a loop that does not take them in time does not
  // hold the caller forever.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post_to_main([this, done] {
    on_run_event(RunEvent::ExitRequested, "");
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    log::warn(kTarget, "exit hooks did not finish within 10 s; restarting without them");
}

void AppHost::restart() {
  // Whatever the services do when the program is closed (saving pending store changes) is done
  // before the new instance starts, so that it reads their result.
  run_exit_hooks();
  // The same program (the AppImage when run from one) with the same arguments, as a new process.
  std::string program;
  if (auto own = paths::own_program()) program = own->path.string();
  // GTK may only be touched from the main thread; from elsewhere the windows go with the process.
  if (on_main_thread()) {
    for (const auto& w : windows_) {
      if (w->window) gtk_widget_hide(GTK_WIDGET(w->window));
    }
  }
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  for (const auto& a : options_.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc =
      program.empty() ? ENOENT : posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0)
    log::error(kTarget, "failed to restart app: {}: {} (os error {})", program, std::strerror(rc), rc);
  std::fflush(nullptr);
  // The loop and its threads end with the process; nothing may run after the new instance starts.
  std::_Exit(0);
}

void AppHost::park_unanswered(std::shared_ptr<void> handle) {
  unanswered_.push_back(std::move(handle));
  while (unanswered_.size() > 256) unanswered_.pop_front();
}

bool AppHost::on_call(WindowHost& w, std::string_view message, std::function<void(bool, Json)> reply) {
  auto raw = bridge::split_call(message);
  std::string_view given = raw ? raw->key : std::string_view{};
  if (!raw || given != command_key_) {
    // A page that does not know this run's key learns nothing: no service, no refusal text.
    std::string shown = text::quoted(given.substr(0, 64));
    std::fprintf(stderr, "command key mismatch: expected %s, received %s\n", command_key_.c_str(),
                 shown.c_str());
    return false;
  }
  const char* uri = webkit_web_view_get_uri(w.view);
  acl::Origin origin = bridge::is_app_origin(uri ? uri : "") ? acl::Origin::Local : acl::Origin::Remote;
  acl::CallContext ctx{
      .expected_key = command_key_,
      .given_key = given,
      .command_key = {},
      .window_label = w.label,
      .origin = origin,
      .has_service = [this](std::string_view name) { return find_service(name) != nullptr; },
      .has_command =
          [this](std::string_view name, std::string_view command) {
            const Service* s = find_service(name);
            return s && s->commands.find(command) != s->commands.end();
          },
  };
  // The permission check runs between reading the command and reading the arguments.
  std::optional<acl::CallCheck> check;
  auto call = bridge::parse_call(*raw, [&](std::string_view command) -> Status {
    ctx.command_key = command;
    check = acl::check_call(ctx);
    if (check->verdict == acl::Verdict::Allowed) return {};
    return fail(check->message);
  });
  if (check && check->verdict == acl::Verdict::BadKey) return false;
  if (!call) {
    reply(false, Json(call.error()));
    return true;
  }
  const Service* service = find_service(check->service);
  const CommandHandler* handler = nullptr;
  if (service) {
    if (auto it = service->commands.find(check->command); it != service->commands.end()) handler = &it->second;
  }
  if (!handler) {
    reply(false, Json(acl::command_not_found(check->command)));
    return true;
  }
  dispatcher_.dispatch(*this, *service, *handler,
                       Invocation{check->service, check->command, std::move(call->args), w.label,
                                  Reply(std::move(reply))});
  return true;
}

const Service* AppHost::find_service(std::string_view name) const {
  for (const auto& s : services_)
    if (s.name == name) return &s;
  return nullptr;
}

void AppHost::on_page_load(WindowHost& w, bool finished) {
  // A new page starts without listeners; the old page's handlers are gone.
  if (!finished) events_.forget_window(w.label);
  const char* uri = webkit_web_view_get_uri(w.view);
  PageLoadEvent event{w.label, uri ? uri : "", finished};
  for (auto& s : services_) {
    if (!s.on_page_load) continue;
    try {
      s.on_page_load(*this, event);
    } catch (const std::exception& e) {
      log::error(kTarget, "page-load hook of {} failed: {}", s.name, e.what());
    }
  }
#ifdef TROVANA_TEST_VARIANT
  if (finished) test_page_loaded(*this, w);
#endif
}

void AppHost::on_run_event(RunEvent event, std::string_view label) {
  std::string l(label);
  for (auto& s : services_) {
    if (!s.on_run_event) continue;
    try {
      s.on_run_event(*this, event, l);
    } catch (const std::exception& e) {
      log::error(kTarget, "run-event hook of {} failed: {}", s.name, e.what());
    }
  }
}

void AppHost::on_window_destroyed(WindowHost& w) {
  events_.forget_window(w.label);
  if (w.view) g_signal_handlers_disconnect_by_data(w.view, &w);
  if (w.content) g_signal_handlers_disconnect_by_data(w.content, &w);
  if (w.window) g_signal_handlers_disconnect_by_data(w.window, &w);
  w.content = nullptr;
  w.window = nullptr;
  w.view = nullptr;
  std::erase_if(windows_, [&](const auto& p) { return p.get() == &w; });
  if (windows_.empty()) {
    run_exit_hooks();
    gtk_main_quit();
  }
}

Status AppHost::setup_services() {
  for (auto& s : services_) {
    if (!s.setup) continue;
    Status r;
    try {
      r = s.setup(*this);
    } catch (const std::exception& e) {
      r = fail("{}", e.what());
    }
    if (!r) return fail("{}: {}", s.name, r.error());
  }
  return {};
}

void AppHost::create_window(std::string label, std::string_view title, int width, int height, int min_width,
                            int min_height, std::string_view url) {
  auto host = std::make_unique<WindowHost>();
  host->label = std::move(label);
  host->app = this;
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
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (wc.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), wc.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), wc.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), wc.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), true);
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

  std::string uri = fmt::format("{}://localhost/{}", assets::kAppScheme, url);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  if (wc.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (wc.visible) gtk_widget_show_all(window);
  windows_.push_back(std::move(host));
}

void AppHost::loop_started() {
  const auto& wc = config().main_window;
  create_window(std::string(wc.label), wc.title, wc.width, wc.height, wc.min_width, wc.min_height, wc.url);
#ifdef TROVANA_TEST_VARIANT
  create_test_windows(*this);
#endif
  if (options_.on_windows_created) options_.on_windows_created(*this);
  if (setup_step_) {
    Status r;
    try {
      r = setup_step_(*this);
    } catch (const std::exception& e) {
      r = fail("{}", e.what());
    }
    if (!r) {
      startup_error_ = "error encountered during setup hook: " + r.error();
      gtk_main_quit();
      return;
    }
  }
  watch_resume(this);
  on_run_event(RunEvent::Ready, "");
}

Result<int> AppHost::run() {
#ifdef TROVANA_TEST_VARIANT
  start_test_channel(*this);
#endif
  post_to_main([this] { loop_started(); });
  gtk_main();
  if (startup_error_) return fail(*startup_error_);
  return exit_code_;
}

// ---------------------------------------------------------------------------------------------

Result<Icon> decode_icon(std::string_view bytes) {
  // The image service's decoder, with its size guard: an icon is no exception to it.
  auto image = services::Image::decode(bytes);
  if (!image) return fail("icon: {}", image.error());
  return Icon{static_cast<int>((*image)->width()), static_cast<int>((*image)->height()), (*image)->rgba()};
}

struct Builder::Impl {
  ShellOptions options;
  std::string key;
  std::vector<Service> services;
  std::function<Status(App&)> setup;
};

Builder::Builder(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->key = bridge::make_command_key();
}

Builder::~Builder() = default;

const std::string& Builder::command_key() const {
  return impl_->key;
}

Builder& Builder::service(Service s) {
  for (auto& existing : impl_->services) {
    if (existing.name == s.name) {
      existing = std::move(s);
      return *this;
    }
  }
  impl_->services.push_back(std::move(s));
  return *this;
}

Builder& Builder::setup(std::function<Status(App&)> step) {
  impl_->setup = std::move(step);
  return *this;
}

namespace {
class ShellImpl final : public Shell {
 public:
  explicit ShellImpl(std::unique_ptr<AppHost> host) : host_(std::move(host)) {}
  App& app() override { return *host_; }
  Result<int> run() override { return host_->run(); }

 private:
  std::unique_ptr<AppHost> host_;
};
}  // namespace

Result<std::unique_ptr<Shell>> Builder::build() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  WebKitWebContext* context = webkit_web_context_get_default();
  // The shell's own areas come first; a registered service keeps its place after them.
  std::vector<Service> services = core_services();
  for (auto& s : impl_->services) {
    bool replaced = false;
    for (auto& existing : services) {
      if (existing.name == s.name) {
        existing = std::move(s);
        replaced = true;
        break;
      }
    }
    if (!replaced) services.push_back(std::move(s));
  }
  auto host = std::make_unique<AppHost>(std::move(impl_->options), impl_->key, std::move(services),
                                        std::move(impl_->setup));
  webkit_web_context_register_uri_scheme(context, std::string(assets::kAppScheme).c_str(), on_scheme_request,
                                         &host->options(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(assets::kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(assets::kAppScheme).c_str());
  if (auto r = host->setup_services(); !r) return fail(r.error());
  return std::unique_ptr<Shell>(std::make_unique<ShellImpl>(std::move(host)));
}

}  // namespace trovana::shell
