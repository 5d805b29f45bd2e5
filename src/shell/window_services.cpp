// The shell's own command areas: app, event, resources, window, webview, menu and tray.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "common/text.hpp"

#include "app/config.hpp"
#include "common/glib_ptr.hpp"
#include "shell/services/image.hpp"
#include "shell/services/path.hpp"
#include "shell/host.hpp"

namespace trovana::shell {

namespace {

// static_cast does no runtime check, so every handler here relies on the App it receives being an
// AppHost.
AppHost& host(App& app) {
  return static_cast<AppHost&>(app);
}

// The window a call addresses: its `label` argument when given, else the calling window.
WindowHost* target_window(App& app, const Invocation& call) {
  // Defaults to the calling window; a `label` argument that is not a string is ignored rather than
  // rejected.
  std::string label = call.window_label;
  if (auto it = call.args.find("label"); it != call.args.end() && it->is_string())
    label = it->get<std::string>();
  // A label with no host, or a host whose GTK window is gone, is rejected here, so callers only
  // return on nullptr and never reply a second time.
  WindowHost* w = host(app).window(label);
  if (!w || !w->window) {
    call.reply.reject(fmt::format("window not found: {}", label));
    return nullptr;
  }
  return w;
}

// Conversion to int64 truncates toward zero, so 1279.9 becomes 1279; callers pass logical sizes
// already multiplied by a scale factor, so the JSON holds device pixels.
Json size_json(double w, double h) {
  Json j = Json::object();
  j["width"] = static_cast<std::int64_t>(w);
  j["height"] = static_cast<std::int64_t>(h);
  return j;
}

// Truncates like size_json; coordinates left of or above the origin stay negative.
Json position_json(double x, double y) {
  Json j = Json::object();
  j["x"] = static_cast<std::int64_t>(x);
  j["y"] = static_cast<std::int64_t>(y);
  return j;
}

// A null monitor yields JSON null, which is how current_monitor answers for an unrealized window.
// GDK geometry is in logical pixels, so every rectangle is multiplied by the integer scale: a
// 1920x1080 logical monitor at scale 2 reports 3840x2160.
Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int scale = gdk_monitor_get_scale_factor(m);
  Json j = Json::object();
  // A monitor without a model string reports a null name.
  const char* model = gdk_monitor_get_model(m);
  j["name"] = model ? Json(model) : Json(nullptr);
  j["size"] = size_json(geo.width * scale, geo.height * scale);
  j["position"] = position_json(geo.x * scale, geo.y * scale);
  Json area = Json::object();
  area["position"] = position_json(work.x * scale, work.y * scale);
  area["size"] = size_json(work.width * scale, work.height * scale);
  j["workArea"] = area;
  j["scaleFactor"] = static_cast<double>(scale);
  return j;
}

// Rejects a missing key or a non-number, naming the key and the actual JSON type; integers and
// floats both pass and come back as double.
Result<double> number_arg(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end()) return fail("missing field `{}`", key);
  if (!it->is_number()) return fail("field `{}`: invalid type: {}, expected a number", key, json::describe(*it));
  return it->get<double>();
}

// Same contract as number_arg, for strings; an empty string is accepted.
Result<std::string> string_arg(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end()) return fail("missing field `{}`", key);
  if (!it->is_string()) return fail("field `{}`: invalid type: {}, expected a string", key, json::describe(*it));
  return it->get<std::string>();
}

// An integer handle in the range JavaScript numbers hold exactly.
Result<std::uint64_t> id_arg(const Json& args, std::string_view key, std::uint64_t max = (1ull << 53)) {
  // The integer and range checks happen in json::as_unsigned against `max`; callers that store ids
  // as uint32 pass UINT32_MAX so their later narrowing cast cannot wrap.
  auto it = args.find(std::string(key));
  if (it == args.end()) return fail("missing field `{}`", key);
  return json::as_unsigned(*it, max, "an integer id");
}

// emplace does not overwrite, so if a name is registered twice the first handler stays.
void add(Service& s, std::string name, CommandHandler h) {
  s.commands.emplace(std::move(name), std::move(h));
}

// ---------------------------------------------------------------------------------------------
// app

struct AppListeners {
  // Guards `next` and `items`; the app service is not marked for the main thread in core_services,
  // so its handlers may overlap.
  std::mutex mutex;
  // Ids start at 1 and are never reused by this table.
  std::uint32_t next = 1;
  // Listener id mapped to its event name and page handler id; the entries only let remove_listener
  // check and erase a registration.
  std::map<std::uint32_t, std::pair<std::string, std::uint64_t>> items;
};

// The first four commands resolve straight from the config and never reject.
Service make_app_service() {
  Service s;
  s.name = "app";
  add(s, "name", [](App& app, Invocation call) { call.reply.resolve(app.config().product_name); });
  add(s, "version", [](App& app, Invocation call) { call.reply.resolve(app.config().version); });
  add(s, "identifier", [](App& app, Invocation call) { call.reply.resolve(app.config().identifier); });
  add(s, "bundle_type", [](App& app, Invocation call) { call.reply.resolve(app.config().bundle_type); });
  add(s, "shell_version", [](App& app, Invocation call) {
    // The app version followed by the WebKitGTK and GTK versions reported by the libraries at run
    // time.
    call.reply.resolve(fmt::format("{} (WebKitGTK {}.{}.{}, GTK {}.{}.{})", app.config().version,
                                   webkit_get_major_version(), webkit_get_minor_version(),
                                   webkit_get_micro_version(), gtk_get_major_version(),
                                   gtk_get_minor_version(), gtk_get_micro_version()));
  });
  // A fixed answer, with no window lookup.
  add(s, "supports_multiple_windows", [](App&, Invocation call) { call.reply.resolve(true); });
  // Application-level listeners exist for mobile platforms' system events; none fires here.
  auto listeners = std::make_shared<AppListeners>();
  // Both arguments are checked before locking; the id resolved here is the channelId that
  // remove_listener expects. The shared_ptr keeps the table alive for as long as either lambda
  // exists.
  add(s, "register_listener", [listeners](App&, Invocation call) {
    auto event = string_arg(call.args, "event");
    if (!event) return call.reply.reject(event.error());
    auto handler = id_arg(call.args, "handler");
    if (!handler) return call.reply.reject(fmt::format("handler: {}", handler.error()));
    std::lock_guard lock(listeners->mutex);
    auto id = listeners->next++;
    listeners->items.emplace(id, std::make_pair(*event, *handler));
    call.reply.resolve(id);
  });
  add(s, "remove_listener", [listeners](App&, Invocation call) {
    auto event = string_arg(call.args, "event");
    if (!event) return call.reply.reject(event.error());
    // Bounded to UINT32_MAX so the cast below keeps the value intact.
    auto id = id_arg(call.args, "channelId", UINT32_MAX);
    if (!id) return call.reply.reject(fmt::format("channelId: {}", id.error()));
    std::lock_guard lock(listeners->mutex);
    auto it = listeners->items.find(static_cast<std::uint32_t>(*id));
    // Both id and event must match, so an id registered under another event, or one already
    // removed, is rejected.
    if (it == listeners->items.end() || it->second.first != *event)
      return call.reply.reject(fmt::format("no listener {} for event {}", *id, *event));
    listeners->items.erase(it);
    call.reply.resolve(nullptr);
  });
  return s;
}

// ---------------------------------------------------------------------------------------------
// event

Result<std::string> event_arg(const Json& args) {
  // Keeps string_arg's errors, then checks the character set; the rejected name is quoted and cut
  // to 128 bytes, so a huge name cannot swell the message.
  auto event = string_arg(args, "event");
  if (!event) return event;
  if (!bridge::is_valid_event_name(*event))
    return fail("invalid event name {}: only letters, digits, '-', '/', ':' and '_' are allowed",
                text::quoted(event->substr(0, 128)));
  return event;
}

Service make_event_service() {
  Service s;
  s.name = "event";
  // Arguments are checked in order: event, handler, then optional frame. The call resolves with
  // whatever events().listen returns.
  add(s, "listen", [](App& app, Invocation call) {
    auto event = event_arg(call.args);
    if (!event) return call.reply.reject(event.error());
    auto handler = id_arg(call.args, "handler");
    if (!handler) return call.reply.reject(fmt::format("handler: {}", handler.error()));
    // The frame that listens; without one the main frame.
    std::string frame;
    if (auto it = call.args.find("frame"); it != call.args.end()) {
      // get_ref is reached only after is_string passed, thanks to short-circuit evaluation; an
      // empty or overlong name fails the check.
      if (!it->is_string() || !bridge::is_valid_frame_name(it->get_ref<const std::string&>()))
        return call.reply.reject("frame: expected a frame name of up to 64 letters, digits, '-' and '_'");
      frame = it->get<std::string>();
    }
    call.reply.resolve(host(app).events().listen(call.window_label, frame, *event, *handler));
  });
  add(s, "unlisten", [](App& app, Invocation call) {
    auto event = event_arg(call.args);
    if (!event) return call.reply.reject(event.error());
    // Bounded like channelId so the uint32 cast cannot truncate.
    auto id = id_arg(call.args, "eventId", UINT32_MAX);
    if (!id) return call.reply.reject(fmt::format("eventId: {}", id.error()));
    // Unlistening twice is harmless, as it is in the page.
    host(app).events().unlisten(*event, static_cast<std::uint32_t>(*id));
    call.reply.resolve(nullptr);
  });
  add(s, "emit", [](App& app, Invocation call) {
    auto event = event_arg(call.args);
    if (!event) return call.reply.reject(event.error());
    auto it = call.args.find("payload");
    // A missing payload is sent as null; any other JSON value goes as given.
    app.emit(*event, it == call.args.end() ? Json(nullptr) : *it);
    call.reply.resolve(nullptr);
  });
  // `target` may be a bare label string or an object carrying `kind` and `label`.
  add(s, "emit_to", [](App& app, Invocation call) {
    auto event = event_arg(call.args);
    if (!event) return call.reply.reject(event.error());
    auto target = call.args.find("target");
    if (target == call.args.end()) return call.reply.reject("missing field `target`");
    auto payload_it = call.args.find("payload");
    Json payload = payload_it == call.args.end() ? Json(nullptr) : *payload_it;
    std::string label;
    if (target->is_string()) {
      label = target->get<std::string>();
    } else if (target->is_object()) {
      // Only kind "Any" takes the `emit` path. Every other kind, or none, addresses the object's
      // `label`: {"kind":"Any"} behaves like emit, while {"kind":"Window","label":"main"} goes to
      // "main".
      auto kind = target->value("kind", std::string());
      if (kind == "Any") {
        app.emit(*event, payload);
        return call.reply.resolve(nullptr);
      }
      auto l = target->find("label");
      if (l == target->end() || !l->is_string()) return call.reply.reject("target: missing field `label`");
      label = l->get<std::string>();
    } else {
      return call.reply.reject(
          fmt::format("field `target`: invalid type: {}, expected a label", json::describe(*target)));
    }
    app.emit_to(label, *event, payload);
    call.reply.resolve(nullptr);
  });
  return s;
}

// ---------------------------------------------------------------------------------------------
// resources

Service make_resources_service() {
  Service s;
  s.name = "resources";
  add(s, "close", [](App& app, Invocation call) {
    // rid is bounded to uint32; the call rejects whenever close reports failure for that handle.
    auto rid = id_arg(call.args, "rid", UINT32_MAX);
    if (!rid) return call.reply.reject(fmt::format("rid: {}", rid.error()));
    if (!app.resources().close(static_cast<std::uint32_t>(*rid)))
      return call.reply.reject(fmt::format("resource id {} is invalid", *rid));
    call.reply.resolve(nullptr);
  });
  return s;
}

// ---------------------------------------------------------------------------------------------
// window

using WindowQuery = std::function<Json(WindowHost&)>;

// Wraps a read-only query: target_window does the rejecting, so each query runs with a live
// w.window and need not check it again.
void add_query(Service& s, std::string name, WindowQuery q) {
  add(s, std::move(name), [q = std::move(q)](App& app, Invocation call) {
    if (auto* w = target_window(app, call)) call.reply.resolve(q(*w));
  });
}

// Before the widget is realized there is no GdkWindow; the empty state then reads as not
// fullscreen, not minimized and not above.
GdkWindowState state_of(WindowHost& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  return gw ? gdk_window_get_state(gw) : GdkWindowState{};
}

// Integer factor used everywhere below to turn GTK's logical pixels into device pixels.
int scale_of(WindowHost& w) {
  return gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
}

// Makes blocking D-Bus calls, so the only caller, `theme`, runs it on a blocking worker.
std::string read_color_scheme() {
  // The desktop portal's appearance setting: 1 means dark, anything else (or no portal) light.
  glib::ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  // No session bus also means light.
  if (!bus) return "light";
  // NO_AUTO_START stops the call from launching a portal that is not running, and the 1000 ms
  // timeout bounds each attempt; errors are discarded and leave a null result.
  auto read = [&bus](const char* method) {
    return glib::VariantPtr(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", method, g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr));
  };
  glib::VariantPtr result = read("ReadOne");
  // Falls back to the older Read method when ReadOne yields nothing.
  if (!result) result = read("Read");
  if (!result) return "light";
  // Both replies are a tuple whose first child holds the value.
  glib::VariantPtr value(g_variant_get_child_value(result.get(), 0));
  // Read wraps the value in one more variant than ReadOne.
  while (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT))
    value.reset(g_variant_get_variant(value.get()));
  if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value.get()) == 1)
    return "dark";
  return "light";
}

Service make_window_service() {
  Service s;
  s.name = "window";
  // Labels come in the host's own order.
  add(s, "get_all_windows", [](App& app, Invocation call) {
    Json labels = Json::array();
    for (const auto& w : host(app).windows()) labels.push_back(w->label);
    call.reply.resolve(labels);
  });
  add_query(s, "title", [](WindowHost& w) {
    const char* t = gtk_window_get_title(w.window);
    // An untitled window reports an empty string.
    return Json(t ? t : "");
  });
  add_query(s, "scale_factor", [](WindowHost& w) { return Json(static_cast<double>(scale_of(w))); });
  // gtk_window_get_size gives the logical client size; 800x600 at scale 2 reports 1600x1200.
  add_query(s, "inner_size", [](WindowHost& w) {
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    return size_json(width * scale_of(w), height * scale_of(w));
  });
  add_query(s, "outer_size", [](WindowHost& w) {
    // Frame extents include the decorations; without a GdkWindow the rectangle stays zero and
    // reports 0x0.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    GdkRectangle r{};
    if (gw) gdk_window_get_frame_extents(gw, &r);
    return size_json(r.width * scale_of(w), r.height * scale_of(w));
  });
  add_query(s, "inner_position", [](WindowHost& w) {
    // Root coordinates of the client area's origin, or 0,0 before realization.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    int x = 0, y = 0;
    if (gw) gdk_window_get_origin(gw, &x, &y);
    return position_json(x * scale_of(w), y * scale_of(w));
  });
  add_query(s, "outer_position", [](WindowHost& w) {
    // The frame's top-left corner, so it differs from inner_position by the decoration size.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    GdkRectangle r{};
    if (gw) gdk_window_get_frame_extents(gw, &r);
    return position_json(r.x * scale_of(w), r.y * scale_of(w));
  });
  add_query(s, "is_fullscreen",
            [](WindowHost& w) { return Json((state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0); });
  add_query(s, "is_minimized",
            [](WindowHost& w) { return Json((state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0); });
  add_query(s, "is_maximized",
            [](WindowHost& w) { return Json(static_cast<bool>(gtk_window_is_maximized(w.window))); });
  add_query(s, "is_focused",
            [](WindowHost& w) { return Json(static_cast<bool>(gtk_window_has_toplevel_focus(w.window))); });
  add_query(s, "is_decorated",
            [](WindowHost& w) { return Json(static_cast<bool>(gtk_window_get_decorated(w.window))); });
  add_query(s, "is_resizable",
            [](WindowHost& w) { return Json(static_cast<bool>(gtk_window_get_resizable(w.window))); });
  // The maximizable flag comes from main_window's config whatever window label is queried.
  add_query(s, "is_maximizable", [](WindowHost& w) {
    return Json(static_cast<bool>(gtk_window_get_resizable(w.window)) &&
                w.app->config().main_window.maximizable);
  });
  // Config only; the window itself is not consulted.
  add_query(s, "is_minimizable", [](WindowHost& w) { return Json(w.app->config().main_window.minimizable); });
  add_query(s, "is_closable",
            [](WindowHost& w) { return Json(static_cast<bool>(gtk_window_get_deletable(w.window))); });
  add_query(s, "is_visible", [](WindowHost& w) {
    return Json(static_cast<bool>(gtk_widget_is_visible(GTK_WIDGET(w.window))));
  });
  add_query(s, "is_enabled", [](WindowHost& w) {
    return Json(static_cast<bool>(gtk_widget_is_sensitive(GTK_WIDGET(w.window))));
  });
  // Read from the GDK ABOVE state flag rather than from what was requested.
  add_query(s, "is_always_on_top",
            [](WindowHost& w) { return Json((state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0); });
  add_query(s, "current_monitor", [](WindowHost& w) {
    // An unrealized window has no GdkWindow and reports a null monitor.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.window));
    return monitor_json(gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr);
  });
  // Falls back to the first monitor when none is marked primary; null only when there are no
  // monitors.
  add_query(s, "primary_monitor", [](WindowHost& w) {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return monitor_json(m);
  });
  add_query(s, "available_monitors", [](WindowHost& w) {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.window));
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return list;
  });
  // The window is looked up first, so a bad label is rejected before bad coordinates. The point is
  // in device pixels and is compared with each monitor's geometry scaled by that monitor's own
  // factor; right and bottom edges are exclusive, so with a scale-1 monitor spanning x 0 to 1920,
  // x=1920 misses it. No match resolves null.
  add(s, "monitor_from_point", [](App& app, Invocation call) {
    auto* w = target_window(app, call);
    if (!w) return;
    auto x = number_arg(call.args, "x");
    if (!x) return call.reply.reject(x.error());
    auto y = number_arg(call.args, "y");
    if (!y) return call.reply.reject(y.error());
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w->window));
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle geo{};
      gdk_monitor_get_geometry(m, &geo);
      int scale = gdk_monitor_get_scale_factor(m);
      if (*x >= geo.x * scale && *x < (geo.x + geo.width) * scale && *y >= geo.y * scale &&
          *y < (geo.y + geo.height) * scale)
        return call.reply.resolve(monitor_json(m));
    }
    call.reply.resolve(nullptr);
  });
  // Root pointer position scaled by this window's factor, not by the factor of the monitor under
  // the pointer.
  add_query(s, "cursor_position", [](WindowHost& w) {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x * scale_of(w), y * scale_of(w));
  });
  add(s, "theme", [](App& app, Invocation call) {
    // The window check stays on the main thread; the D-Bus read, up to a second per attempt, moves
    // to a blocking worker, which settles its own copy of the reply.
    if (!target_window(app, call)) return;
    app.tasks().spawn_blocking([reply = call.reply] { reply.resolve(read_color_scheme()); });
  });
  // Fixed rejections; neither command looks at the window.
  add(s, "activity_name",
      [](App&, Invocation call) { call.reply.reject("activity_name is only available on Android"); });
  add(s, "scene_identifier",
      [](App&, Invocation call) { call.reply.reject("scene_identifier is only available on iOS"); });
  // A window that is not resizable, or whose config forbids maximizing, is left alone, yet the
  // call still resolves.
  add(s, "internal_toggle_maximize", [](App& app, Invocation call) {
    auto* w = target_window(app, call);
    if (!w) return;
    if (gtk_window_get_resizable(w->window) && w->app->config().main_window.maximizable) {
      if (gtk_window_is_maximized(w->window)) {
        gtk_window_unmaximize(w->window);
      } else {
        gtk_window_maximize(w->window);
      }
    }
    call.reply.resolve(nullptr);
  });
  return s;
}

// ---------------------------------------------------------------------------------------------
// webview

Service make_webview_service() {
  Service s;
  s.name = "webview";
  // Each entry takes both labels from the window, so windowLabel and label are always equal.
  add(s, "get_all_webviews", [](App& app, Invocation call) {
    Json list = Json::array();
    for (const auto& w : host(app).windows()) {
      Json j = Json::object();
      j["windowLabel"] = w->label;
      j["label"] = w->label;
      list.push_back(j);
    }
    call.reply.resolve(list);
  });
  // Allocation is relative to the widget's parent, scaled to device pixels like the window
  // queries.
  add_query(s, "webview_position", [](WindowHost& w) {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    return position_json(a.x * scale_of(w), a.y * scale_of(w));
  });
  add_query(s, "webview_size", [](WindowHost& w) {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    return size_json(a.width * scale_of(w), a.height * scale_of(w));
  });
  add(s, "internal_toggle_devtools", [](App& app, Invocation call) {
    // The inspector runs any script in the page with the page's rights; users of a release build
    // have no use for it.
    if (app.config().release_build)
      return call.reply.reject("the web inspector is not available in release builds");
    // The release check comes first, so release builds reject even for an unknown label.
    auto* w = target_window(app, call);
    if (!w) return;
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    // Developer extras must be on before the inspector can be shown; setting it on every toggle
    // does no harm.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
    // The inspector has its own web view only while it is open, so its presence picks the toggle
    // direction.
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    call.reply.resolve(nullptr);
  });
  return s;
}

// ---------------------------------------------------------------------------------------------
// menu and tray

Service make_unsupported_service(std::string name, std::initializer_list<const char*> commands, std::string why) {
  // Every listed command gets a handler that rejects with "service|command is not supported: why",
  // such as "tray|set_icon is not supported: ..."; name and reason are captured by value so
  // handlers outlive the arguments.
  Service s;
  s.name = name;
  for (const char* c : commands) {
    add(s, c, [name, why, c = std::string(c)](App&, Invocation call) {
      call.reply.reject(fmt::format("{}|{} is not supported: {}", name, c, why));
    });
  }
  return s;
}

// Every command of the service touches GTK objects (windows, web views, menus).
Service on_main_thread(Service s) {
  // Marks only the commands present now, so a service must be fully built before it is wrapped.
  for (const auto& [name, handler] : s.commands) s.main_thread_commands.insert(name);
  return s;
}

}  // namespace

// Only window, webview and menu are marked for the main thread; app, event, resources, image, path
// and tray are not.
std::vector<Service> core_services() {
  std::vector<Service> out;
  out.push_back(make_app_service());
  out.push_back(make_event_service());
  out.push_back(make_resources_service());
  out.push_back(on_main_thread(make_window_service()));
  out.push_back(on_main_thread(make_webview_service()));
  out.push_back(services::make_image_service());
  out.push_back(services::make_path_service());
  out.push_back(on_main_thread(make_menu_service()));
  out.push_back(make_unsupported_service("tray",
                                    {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                     "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                     "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
                                    "this program has no tray icon on Linux"));
  return out;
}

}  // namespace trovana::shell
