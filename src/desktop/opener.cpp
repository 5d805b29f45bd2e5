/*
 * Provides the "opener" service, which lets the page open URLs in outside programs and show files
 * in the file manager. Both commands go through `blocking`, which runs the argument parsing and
 * the work on a task thread, logs a failure under kTarget and settles the reply with the result.
 * open_url tries desktop launchers in turn; reveal_items asks the file manager over the session
 * bus and falls back to the desktop portal, one directory per path. The page script sends
 * qualifying link clicks to `open_url`.
 */
#include "desktop/opener.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "app/acl/acl.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/glib_ptr.hpp"
#include "desktop/spawn.hpp"
#include "shell/tasks.hpp"

namespace trovana::desktop {

namespace {

constexpr std::string_view kTarget = "trovana_lib::opener";

using glib::ErrorPtr;
using glib::ObjectPtr;
using glib::VariantPtr;

std::string error_text(const GError* e) { return glib::message_of(e); }

// realpath needs the path to exist and makes it absolute with links resolved, e.g. "docs/../a.txt"
// becomes the full path of a.txt; g_filename_to_uri accepts only absolute paths.
Result<std::string> file_uri(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return fail(path + ": " + fs::os_error(errno));
  GError* raw = nullptr;
  glib::CharsPtr uri(g_filename_to_uri(resolved, nullptr, &raw));
  ErrorPtr err(raw);
  if (!uri) return fail(path + ": " + error_text(err.get()));
  return std::string(uri.get());
}

Status show_items(GDBusConnection* bus, const std::vector<std::string>& uris) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& u : uris) g_variant_builder_add(&builder, "s", u.c_str());
  GError* raw = nullptr;
  // One call for all URIs, with a 10 s timeout; any reply counts as success, and its content is
  // not read.
  VariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &builder, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      &raw));
  ErrorPtr err(raw);
  if (!reply) return fail("ShowItems: " + error_text(err.get()));
  return {};
}

Status open_directory(GDBusConnection* bus, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path + ": " + fs::os_error(errno));
  ObjectPtr<GUnixFDList> fds(g_unix_fd_list_new_from_array(&fd, 1));  // takes the descriptor
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  GError* raw = nullptr;
  // The "h" value 0 is the index of the descriptor in `fds`; the directory is passed as an open
  // descriptor instead of a path.
  VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.OpenURI", "OpenDirectory", g_variant_new("(sha{sv})", "", 0, &options), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, fds.get(), nullptr, nullptr, &raw));
  ErrorPtr err(raw);
  if (!reply) return fail("OpenDirectory: " + error_text(err.get()));
  return {};
}

}  // namespace

Status open_url(std::string_view url) {
  const std::array<std::vector<std::string>, 4> launchers = {{
      {"xdg-open", std::string(url)},
      {"gio", "open", std::string(url)},
      {"gnome-open", std::string(url)},
      {"kde-open", std::string(url)},
  }};
  // The first launcher whose spawn_detached succeeds ends the search; errors of the others are
  // dropped, so the failure carries only a fixed text.
  for (const auto& argv : launchers) {
    if (auto r = spawn_detached(argv); r) return {};
  }
  return fail("no launcher worked, at least one error");
}

bool is_known_opener_program(std::string_view program) {
  static constexpr std::string_view known[] = {
      "firefox",        "firefox-esr",
      "google-chrome",  "google-chrome-stable",
      "chromium",       "chromium-browser",
      "brave",          "brave-browser",
      "microsoft-edge", "opera",
      "vivaldi",        "epiphany",
      "konqueror",      "falkon",
      "thunderbird",    "evolution",
      "xdg-open",
  };
  // Exact comparison only: "/usr/bin/firefox" or "Firefox" is not known.
  for (auto k : known) {
    if (k == program) return true;
  }
  return false;
}

Status reveal_items(const std::vector<std::string>& paths) {
  if (paths.empty()) return fail("no path to reveal");
  std::vector<std::string> uris;
  // Every path is converted before the bus is opened; the first that does not exist fails the
  // whole call.
  for (const auto& p : paths) {
    auto uri = file_uri(p);
    if (!uri) return fail(uri.error());
    uris.push_back(std::move(*uri));
  }
  GError* raw = nullptr;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr err(raw);
  if (!bus) return fail("session bus: " + error_text(err.get()));
  auto shown = show_items(bus.get(), uris);
  if (shown) return {};
  // Reached only when ShowItems failed; the first portal failure is reported together with the
  // ShowItems error, separated by "; ".
  for (const auto& p : paths) {
    if (auto r = open_directory(bus.get(), p); !r) return fail("{}; {}", shown.error(), r.error());
  }
  return {};
}

std::string_view opener_page_script() {
  // A click is taken over only for the primary button without Meta or Alt, on a link that opens a
  // new window (target _blank, or Ctrl or Shift held) and whose URL, resolved against the document
  // base, is http, https, mailto or tel. For example, href "/help" with target _blank on an https
  // page becomes the full https URL. composedPath also finds links inside shadow trees; other
  // clicks keep their default.
  return R"JS((function () {
  if (window.__trovanaOpenerInstalled) return;
  window.__trovanaOpenerInstalled = true;
  var external = ['http:', 'https:', 'mailto:', 'tel:'];
  function linkOf(event) {
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el && el.nodeType === 1 && el.localName === 'a' && el.hasAttribute('href')) return el;
    }
    return null;
  }
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var a = linkOf(event);
    if (!a) return;
    var target = a.getAttribute('target');
    if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try {
      url = new URL(a.getAttribute('href'), document.baseURI);
    } catch (e) {
      return;
    }
    if (external.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    window.trovana.invoke('plugin:opener|open_url', { url: url.href }).catch(function (e) {
      console.error('open_url', e);
    });
  });
})();
)JS";
}

namespace {

Result<json::Json> open_url_command(const json::Json& args) {
  auto reader = json::ObjectReader::of(args);
  if (!reader) return fail(reader.error());
  auto url = reader->string("url");
  if (!url) return fail(url.error());
  auto with = reader->optional_string("with");
  if (!with) return fail(with.error());
  std::string with_text = *with ? " with " + **with : std::string();
  if (!acl::opener_url_allowed(*url) || (*with && !is_known_opener_program(**with))) {
    return fail(fmt::format("Not allowed to open url {}{}", *url, with_text));
  }
  // A named program gets the URL as its only argument and has no fallback to the launchers.
  Status r = *with ? spawn_detached({**with, *url}) : open_url(*url);
  if (!r) return fail(r.error());
  return json::Json(nullptr);
}

Result<json::Json> reveal_command(const json::Json& args) {
  auto reader = json::ObjectReader::of(args);
  if (!reader) return fail(reader.error());
  const json::Json* paths = reader->find("paths");
  if (!paths) return fail("missing field `paths`");
  if (!paths->is_array())
    return fail("field `paths`: invalid type: {}, expected a sequence", json::describe(*paths));
  std::vector<std::string> list;
  for (const auto& p : *paths) {
    if (!p.is_string()) return fail("field `paths`: invalid type: {}, expected a string", json::describe(p));
    list.push_back(p.get<std::string>());
  }
  if (auto r = reveal_items(list); !r) return fail(r.error());
  return json::Json(nullptr);
}

template <class Fn>
shell::CommandHandler blocking(Fn fn) {
  return [fn](shell::App& app, shell::Invocation call) {
    // The work runs off the calling thread because the D-Bus calls can block up to 10 s each;
    // `call` is moved into the task, which settles the reply with either the value or the error.
    app.tasks().spawn_blocking([fn, call = std::move(call)] {
      auto r = fn(call.args);
      if (!r) log::warn(kTarget, "{}: {}", call.command, r.error());
      call.reply.settle(std::move(r));
    });
  };
}

}  // namespace

shell::Service make_opener_service() {
  shell::Service s;
  s.name = "opener";
  s.commands.emplace("open_url", blocking(open_url_command));
  s.commands.emplace("reveal_item_in_dir", blocking(reveal_command));
  s.page_scripts.emplace_back(opener_page_script());
  return s;
}

}  // namespace trovana::desktop
