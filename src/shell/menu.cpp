// The `menu` command area: menus built from pages, kept as resources, shown as GTK context menus.
// An activated item emits the event "menu://activated" with {id} to every page. What only macOS
// has (application and NSApp menus) and item icons are answered with an error.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "shell/host.hpp"

namespace trovana::shell {

namespace {

// A menu or item stored in the app's resource table. Children are held as rids rather than
// pointers, so one item can appear in several menus, and a rid that no longer names a MenuNode is
// skipped when read.
struct MenuNode : Resource {
  std::string kind;  // Menu, Submenu, MenuItem, Check, Icon, Predefined
  std::string id;
  std::string text;
  std::string accelerator;
  std::string predefined;  // Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, ...
  bool enabled = true;
  bool checked = false;
  // Filled only for Menu and Submenu; add_items and create refuse items for any other kind.
  std::vector<std::uint32_t> items;
  [[nodiscard]] bool is_container() const { return kind == "Menu" || kind == "Submenu"; }
};

bool known_kind(std::string_view k) {
  return k == "Menu" || k == "Submenu" || k == "MenuItem" || k == "Check" || k == "Icon" || k == "Predefined";
}

// Reads `key` as an unsigned rid up to UINT32_MAX and fails when it is missing, out of range, or
// names a resource that is not a MenuNode.
Result<std::shared_ptr<MenuNode>> node_arg(App& app, const Json& args, std::string_view key = "rid") {
  auto it = args.find(std::string(key));
  if (it == args.end()) return fail("missing field `{}`", key);
  auto rid = json::as_unsigned(*it, UINT32_MAX, "a resource id");
  if (!rid) return fail("{}: {}", key, rid.error());
  auto node = app.resources().get_as<MenuNode>(static_cast<std::uint32_t>(*rid));
  if (!node) return fail("resource id {} is not a menu or menu item", *rid);
  return node;
}

// Answers [rid, id, kind], or null once the rid no longer names a menu node.
Json item_ref(App& app, std::uint32_t rid) {
  auto n = app.resources().get_as<MenuNode>(rid);
  return n ? Json::array({rid, n->id, n->kind}) : Json(nullptr);
}

// Depth-first search for `rid` anywhere below `root`; add_items uses it to refuse cycles.
bool contains(App& app, const MenuNode& root, std::uint32_t rid, int depth = 0) {
  if (depth > 64) return true;  // treat absurd nesting as a cycle
  for (auto child : root.items) {
    if (child == rid) return true;
    auto n = app.resources().get_as<MenuNode>(child);
    if (n && contains(app, *n, rid, depth + 1)) return true;
  }
  return false;
}

// Only these names get a different label; anything else, such as Separator, is used as its own
// text.
std::string predefined_text(std::string_view item) {
  if (item == "Copy") return "Copy";
  if (item == "Cut") return "Cut";
  if (item == "Paste") return "Paste";
  if (item == "SelectAll") return "Select All";
  if (item == "Undo") return "Undo";
  if (item == "Redo") return "Redo";
  return std::string(item);
}

// Declared ahead because create and item_from call each other for nested items.
Result<std::uint32_t> create(App& app, std::string kind, const Json& options, int depth = 0);

// An entry of `items`: an existing item as [rid, kind], or options of a new one with its `kind`.
Result<std::uint32_t> item_from(App& app, const Json& entry, int depth) {
  // For an array, only the first element counts as the rid; the kind after it is not read.
  if (entry.is_array() && !entry.empty()) {
    auto rid = json::as_unsigned(entry[0], UINT32_MAX, "a resource id");
    if (!rid) return fail("items: {}", rid.error());
    if (!app.resources().get_as<MenuNode>(static_cast<std::uint32_t>(*rid)))
      return fail("items: resource id {} is not a menu item", *rid);
    return static_cast<std::uint32_t>(*rid);
  }
  if (entry.is_object()) {
    // Kind is inferred in this order. "item" forces Predefined. "items" turns a plain MenuItem
    // into a Submenu, and "checked" turns one into a Check. Example: {"text":"X","items":[]}
    // becomes a Submenu, while {"kind":"Menu","items":[]} stays a Menu.
    std::string kind = entry.value("kind", std::string("MenuItem"));
    if (entry.contains("item")) kind = "Predefined";
    if (entry.contains("items") && kind == "MenuItem") kind = "Submenu";
    if (entry.contains("checked") && kind == "MenuItem") kind = "Check";
    // Each nested object adds one level toward create's limit of 16.
    return create(app, kind, entry, depth + 1);
  }
  return fail("items: expected [rid, kind] or an object, found {}", json::describe(entry));
}

Result<std::uint32_t> create(App& app, std::string kind, const Json& options, int depth) {
  if (depth > 16) return fail("menu nested deeper than 16 levels");
  if (!known_kind(kind)) return fail("unknown menu item kind {}", text::quoted(kind.substr(0, 64)));
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  // Null options are allowed and give a node with default fields.
  if (!options.is_null() && !options.is_object())
    return fail("options: expected an object, found {}", json::describe(options));
  if (options.is_object()) {
    // Fields of the wrong type are ignored rather than rejected.
    if (auto t = options.find("text"); t != options.end() && t->is_string())
      node->text = t->get<std::string>();
    if (auto e = options.find("enabled"); e != options.end() && e->is_boolean())
      node->enabled = e->get<bool>();
    if (auto c = options.find("checked"); c != options.end() && c->is_boolean())
      node->checked = c->get<bool>();
    if (auto a = options.find("accelerator"); a != options.end() && a->is_string())
      node->accelerator = a->get<std::string>();
    if (auto p = options.find("item"); p != options.end()) {
      // `item` may be a name or an object whose first key is the name.
      node->predefined = p->is_string()                  ? p->get<std::string>()
                         : p->is_object() && !p->empty() ? p->begin().key()
                                                         : "";
      // Text was read first, so an explicit text wins over the predefined label.
      if (node->text.empty()) node->text = predefined_text(node->predefined);
    }
    if (auto i = options.find("id"); i != options.end() && i->is_string()) node->id = i->get<std::string>();
  }
  if (auto items = options.is_object() ? options.find("items") : options.end();
      options.is_object() && items != options.end()) {
    if (!node->is_container()) return fail("a {} has no items", kind);
    if (!items->is_array()) return fail("items: expected a list, found {}", json::describe(*items));
    for (const auto& entry : *items) {
      auto child = item_from(app, entry, depth);
      if (!child) return fail(child.error());
      node->items.push_back(*child);
    }
  }
  // The node joins the table only after all its children were created. Its id defaults to its
  // decimal rid, so every node has a non-empty id.
  auto rid = app.resources().add(node);
  if (node->id.empty()) node->id = fmt::format("{}", rid);
  return rid;
}

// A negative position, or one past the end, appends.
Status add_items(App& app, MenuNode& menu, std::uint32_t menu_rid, const Json& args,
                 std::ptrdiff_t position) {
  if (!menu.is_container()) return fail("a {} has no items", menu.kind);
  auto items = args.find("items");
  if (items == args.end()) return fail("missing field `items`");
  // A single [rid, kind] pair is wrapped into a list. Example: items [5, "MenuItem"] is read as
  // [[5, "MenuItem"]].
  Json list =
      items->is_array() && !items->empty() && items->at(0).is_number() ? Json::array({*items}) : *items;
  if (!list.is_array()) return fail("items: expected a list, found {}", json::describe(*items));
  std::vector<std::uint32_t> added;
  for (const auto& entry : list) {
    auto rid = item_from(app, entry, 0);
    if (!rid) return fail(rid.error());
    auto child = app.resources().get_as<MenuNode>(*rid);
    // Refuses adding the menu to itself, or an item that already contains the menu somewhere below
    // it.
    if (*rid == menu_rid || (child && contains(app, *child, menu_rid)))
      return fail("a menu cannot contain itself");
    added.push_back(*rid);
  }
  if (position < 0 || static_cast<std::size_t>(position) > menu.items.size())
    position = static_cast<std::ptrdiff_t>(menu.items.size());
  // All new rids are inserted together at one position and keep their list order.
  menu.items.insert(menu.items.begin() + position, added.begin(), added.end());
  return {};
}

// Emits the id that build_gtk stored on the widget; a widget with no id sends an empty string.
void activate_item(GtkMenuItem* item, gpointer data) {
  auto* app = static_cast<App*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "trovana-menu-id"));
  app->emit("menu://activated", Json{{"id", id ? id : ""}});
}

// Builds a fresh GTK tree from the resource nodes on each popup. Past 16 levels a submenu comes
// back empty, and missing children are skipped.
GtkWidget* build_gtk(App& app, const MenuNode& node, int depth = 0) {
  GtkWidget* menu = gtk_menu_new();
  if (depth > 16) return menu;
  for (auto rid : node.items) {
    auto child = app.resources().get_as<MenuNode>(rid);
    if (!child) continue;
    GtkWidget* w = nullptr;
    // Predefined items other than Separator become plain labelled items that emit their id like
    // any other item.
    if (child->kind == "Predefined" && child->predefined == "Separator") {
      w = gtk_separator_menu_item_new();
    } else if (child->kind == "Check") {
      w = gtk_check_menu_item_new_with_label(child->text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), child->checked);
    } else {
      w = gtk_menu_item_new_with_label(child->text.c_str());
      if (child->is_container())
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_gtk(app, *child, depth + 1));
    }
    gtk_widget_set_sensitive(w, child->enabled);
    g_object_set_data_full(G_OBJECT(w), "trovana-menu-id", g_strdup(child->id.c_str()), g_free);
    if (!child->is_container() && GTK_IS_MENU_ITEM(w) && !GTK_IS_SEPARATOR_MENU_ITEM(w))
      g_signal_connect(w, "activate", G_CALLBACK(activate_item), &app);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

using Handler = std::function<void(App&, Invocation&, MenuNode&, std::uint32_t rid)>;

// Registers a command that validates `rid` with node_arg before calling `h`; the rid handed to `h`
// is read again from args once it is known to be valid.
void on_node(Service& s, std::string name, Handler h) {
  s.commands.emplace(name, [h = std::move(h)](App& app, Invocation call) {
    auto node = node_arg(app, call.args);
    if (!node) return call.reply.reject(node.error());
    h(app, call, **node, static_cast<std::uint32_t>(call.args["rid"].get<std::uint64_t>()));
  });
}

// The command always rejects, naming itself and the reason.
void unsupported(Service& s, std::string name, std::string why) {
  s.commands.emplace(name, [name, why](App&, Invocation call) {
    call.reply.reject(fmt::format("menu|{} is not supported: {}", name, why));
  });
}

}  // namespace

Service make_menu_service() {
  Service s;
  s.name = "menu";
  // Kind defaults to Menu and options are optional; answers [rid, id].
  s.commands.emplace("new", [](App& app, Invocation call) {
    std::string kind = call.args.value("kind", std::string("Menu"));
    auto options = call.args.find("options");
    auto rid = create(app, kind, options == call.args.end() ? Json(nullptr) : *options);
    if (!rid) return call.reply.reject(rid.error());
    call.reply.resolve(Json::array({*rid, app.resources().get_as<MenuNode>(*rid)->id}));
  });
  s.commands.emplace("create_default", [](App& app, Invocation call) {
    // The Edit entry has items and no kind, so it becomes a Submenu of predefined items inside the
    // returned Menu.
    Json edit = {
        {"text", "Edit"},
        {"items", Json::array({Json{{"item", "Undo"}}, Json{{"item", "Redo"}}, Json{{"item", "Separator"}},
                               Json{{"item", "Cut"}}, Json{{"item", "Copy"}}, Json{{"item", "Paste"}},
                               Json{{"item", "SelectAll"}}})}};
    auto rid = create(app, "Menu", Json{{"items", Json::array({edit})}});
    if (!rid) return call.reply.reject(rid.error());
    call.reply.resolve(Json::array({*rid, app.resources().get_as<MenuNode>(*rid)->id}));
  });
  on_node(s, "append", [](App& app, Invocation& call, MenuNode& n, std::uint32_t rid) {
    if (auto r = add_items(app, n, rid, call.args, -1); !r) return call.reply.reject(r.error());
    call.reply.resolve(nullptr);
  });
  on_node(s, "prepend", [](App& app, Invocation& call, MenuNode& n, std::uint32_t rid) {
    if (auto r = add_items(app, n, rid, call.args, 0); !r) return call.reply.reject(r.error());
    call.reply.resolve(nullptr);
  });
  on_node(s, "insert", [](App& app, Invocation& call, MenuNode& n, std::uint32_t rid) {
    auto pos = call.args.find("position");
    if (pos == call.args.end()) return call.reply.reject("missing field `position`");
    // The bound is the current item count, so a position equal to it appends.
    auto p = json::as_unsigned(*pos, n.items.size(), "a position within the menu");
    if (!p) return call.reply.reject(fmt::format("position: {}", p.error()));
    if (auto r = add_items(app, n, rid, call.args, static_cast<std::ptrdiff_t>(*p)); !r)
      return call.reply.reject(r.error());
    call.reply.resolve(nullptr);
  });
  // Only the first occurrence is taken out of this menu; the node itself stays in the resource
  // table.
  on_node(s, "remove", [](App& app, Invocation& call, MenuNode& n, std::uint32_t) {
    auto item = call.args.find("item");
    if (item == call.args.end() || !item->is_array() || item->empty())
      return call.reply.reject("missing field `item`");
    auto rid = json::as_unsigned(item->at(0), UINT32_MAX, "a resource id");
    if (!rid) return call.reply.reject(fmt::format("item: {}", rid.error()));
    auto it = std::find(n.items.begin(), n.items.end(), static_cast<std::uint32_t>(*rid));
    if (it == n.items.end()) return call.reply.reject(fmt::format("item {} is not in this menu", *rid));
    n.items.erase(it);
    (void)app;
    call.reply.resolve(nullptr);
  });
  on_node(s, "remove_at", [](App& app, Invocation& call, MenuNode& n, std::uint32_t) {
    auto pos = call.args.find("position");
    if (pos == call.args.end()) return call.reply.reject("missing field `position`");
    auto p = json::as_unsigned(*pos, UINT32_MAX, "a position");
    if (!p) return call.reply.reject(fmt::format("position: {}", p.error()));
    // A position past the end answers null instead of rejecting.
    if (*p >= n.items.size()) return call.reply.resolve(nullptr);
    auto rid = n.items[*p];
    n.items.erase(n.items.begin() + static_cast<std::ptrdiff_t>(*p));
    call.reply.resolve(item_ref(app, rid));
  });
  on_node(s, "items", [](App& app, Invocation& call, MenuNode& n, std::uint32_t) {
    if (!n.is_container()) return call.reply.reject(fmt::format("a {} has no items", n.kind));
    Json list = Json::array();
    for (auto rid : n.items) list.push_back(item_ref(app, rid));
    call.reply.resolve(list);
  });
  // Searches only direct children and answers the first whose id matches.
  on_node(s, "get", [](App& app, Invocation& call, MenuNode& n, std::uint32_t) {
    auto id = call.args.find("id");
    if (id == call.args.end() || !id->is_string()) return call.reply.reject("missing field `id`");
    for (auto rid : n.items) {
      auto child = app.resources().get_as<MenuNode>(rid);
      if (child && child->id == id->get<std::string>()) return call.reply.resolve(item_ref(app, rid));
    }
    call.reply.resolve(nullptr);
  });
  on_node(s, "text", [](App&, Invocation& call, MenuNode& n, std::uint32_t) { call.reply.resolve(n.text); });
  on_node(s, "set_text", [](App&, Invocation& call, MenuNode& n, std::uint32_t) {
    auto t = call.args.find("text");
    if (t == call.args.end() || !t->is_string()) return call.reply.reject("missing field `text`");
    n.text = t->get<std::string>();
    call.reply.resolve(nullptr);
  });
  on_node(s, "is_enabled",
          [](App&, Invocation& call, MenuNode& n, std::uint32_t) { call.reply.resolve(n.enabled); });
  on_node(s, "set_enabled", [](App&, Invocation& call, MenuNode& n, std::uint32_t) {
    auto e = call.args.find("enabled");
    if (e == call.args.end() || !e->is_boolean()) return call.reply.reject("missing field `enabled`");
    n.enabled = e->get<bool>();
    call.reply.resolve(nullptr);
  });
  on_node(s, "is_checked", [](App&, Invocation& call, MenuNode& n, std::uint32_t) {
    if (n.kind != "Check") return call.reply.reject(fmt::format("a {} has no check mark", n.kind));
    call.reply.resolve(n.checked);
  });
  on_node(s, "set_checked", [](App&, Invocation& call, MenuNode& n, std::uint32_t) {
    if (n.kind != "Check") return call.reply.reject(fmt::format("a {} has no check mark", n.kind));
    auto c = call.args.find("checked");
    if (c == call.args.end() || !c->is_boolean()) return call.reply.reject("missing field `checked`");
    n.checked = c->get<bool>();
    call.reply.resolve(nullptr);
  });
  // Null clears the accelerator.
  on_node(s, "set_accelerator", [](App&, Invocation& call, MenuNode& n, std::uint32_t) {
    auto a = call.args.find("accelerator");
    if (a == call.args.end() || !(a->is_string() || a->is_null()))
      return call.reply.reject("missing field `accelerator`");
    n.accelerator = a->is_string() ? a->get<std::string>() : "";
    call.reply.resolve(nullptr);
  });
  on_node(s, "popup", [](App& app, Invocation& call, MenuNode& n, std::uint32_t) {
    if (!n.is_container()) return call.reply.reject(fmt::format("a {} cannot be shown as a menu", n.kind));
    // The menu opens in the calling page's window unless `window` names another one.
    std::string label = call.window_label;
    if (auto w = call.args.find("window"); w != call.args.end() && w->is_string())
      label = w->get<std::string>();
    WindowHost* w = static_cast<AppHost&>(app).window(label);
    if (!w || !w->view) return call.reply.reject(fmt::format("window not found: {}", label));
    GtkWidget* menu = build_gtk(app, n);
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(w->view), nullptr);
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                       // Destroyed once closed, after an activated item had its signal.
                       g_idle_add(
                           [](gpointer p) {
                             gtk_widget_destroy(GTK_WIDGET(p));
                             return G_SOURCE_REMOVE;
                           },
                           m);
                     }),
                     nullptr);
    // The default is a 1×1 rectangle at the view's top-left. "at" may be {x,y} or wrapped in
    // Logical or Physical, and both are read as the same numbers without scaling.
    GdkRectangle at{0, 0, 1, 1};
    if (auto pos = call.args.find("at"); pos != call.args.end() && pos->is_object()) {
      const Json& p = pos->contains("Logical")    ? (*pos)["Logical"]
                      : pos->contains("Physical") ? (*pos)["Physical"]
                                                  : *pos;
      at.x = p.value("x", 0);
      at.y = p.value("y", 0);
    }
    // No trigger event is passed to the popup.
    gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(GTK_WIDGET(w->view)), &at,
                           GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    call.reply.resolve(nullptr);
  });
  unsupported(s, "set_as_app_menu", "application menus exist only on macOS");
  unsupported(s, "set_as_help_menu_for_nsapp", "only on macOS");
  unsupported(s, "set_as_windows_menu_for_nsapp", "only on macOS");
  unsupported(s, "set_as_window_menu", "the page keeps the whole window; use popup for context menus");
  unsupported(s, "set_icon", "menu items carry no icons on Linux");
  return s;
}

}  // namespace trovana::shell
