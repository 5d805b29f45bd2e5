/*
 * Registers the program as the desktop's handler for the link schemes named in its settings, and
 * hands the link it was started with to the page. The settings give the schemes. For each scheme,
 * handler_entry() builds a hidden desktop entry whose Exec names the program's own file, and
 * register_handler() writes or updates that entry, then runs update-desktop-database and xdg-mime.
 * The service's setup step stores a single link argument in a CurrentLink held by the app and
 * emits it, and the get_current command reads it back.
 */
#include "desktop/deep_link.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>

#include "app/config.hpp"
#include "common/fs.hpp"
#include "common/glib_ptr.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "desktop/spawn.hpp"

namespace trovana::desktop {

namespace {

constexpr std::string_view kGroup = "Desktop Entry";


// Lets a new type be appended after "a;" or "a; " without an empty item between.
std::string trim_trailing_separators(std::string s) {
  while (!s.empty() && (s.back() == ';' || s.back() == ' ')) s.pop_back();
  return s;
}

// The link the process was started with, set once at set-up and read by `get_current`.
struct CurrentLink {
  std::mutex mutex;
  std::optional<std::vector<std::string>> urls;
};

}  // namespace

// Empty text means no settings at all: no schemes and no error.
Result<DeepLinkSettings> parse_deep_link_settings(std::string_view text) {
  DeepLinkSettings settings;
  if (text.empty()) return settings;
  auto p = json::parse_strict(text);
  if (!p) return fail("deep-link settings: " + p.error());
  auto schemes = desktop_schemes(*p);
  if (!schemes) return fail("deep-link settings: " + schemes.error());
  if (*schemes) settings.schemes = std::move(**schemes);
  return settings;
}

Result<std::optional<std::vector<std::string>>> desktop_schemes(const json::Json& settings) {
  auto reader = json::ObjectReader::of(settings);
  if (!reader) return fail(reader.error());
  const json::Json* desktop = reader->find("desktop");
  // An absent or null `desktop` registers nothing; any other non-object value is an error.
  if (!desktop || desktop->is_null()) return std::optional<std::vector<std::string>>{};
  auto d = json::ObjectReader::of(*desktop);
  if (!d) return fail("field `desktop`: " + d.error());
  const json::Json* schemes = d->find("schemes");
  // Once `desktop` is given, `schemes` is required and each item must be a string; an empty array
  // is accepted and registers nothing.
  if (!schemes) return fail("field `desktop`: missing field `schemes`");
  if (!schemes->is_array()) {
    return fail("field `desktop`: field `schemes`: invalid type: {}, expected a sequence",
                json::describe(*schemes));
  }
  std::vector<std::string> out;
  for (const auto& s : *schemes) {
    if (!s.is_string()) {
      return fail("field `desktop`: field `schemes`: invalid type: {}, expected a string", json::describe(s));
    }
    out.push_back(s.get<std::string>());
  }
  return std::optional<std::vector<std::string>>{std::move(out)};
}

std::optional<std::string> pick_link(const std::vector<std::string>& args,
                                     const std::vector<std::string>& schemes) {
  // Only a single argument is taken as a link; no arguments, or two or more, give nothing.
  if (args.size() != 1) return std::nullopt;
  glib::UriPtr uri(g_uri_parse(args[0].c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri.get());
  if (!scheme) return std::nullopt;
  for (const auto& s : schemes) {
    if (s == scheme) {
      // The answer is GLib's rendering of the parsed URI, not the argument text itself.
      glib::CharsPtr text(g_uri_to_string(uri.get()));
      return std::string(text.get());
    }
  }
  return std::nullopt;
}

// Example: /opt/a b/run gives "/opt/a b/run" %u, where %u is the field code that receives the
// link. A path holding byte 0x01 is refused.
Result<std::string> exec_value(std::string_view program_path) {
  const auto refuse = [&](std::string_view why) {
    return fail("cannot register {} as the link handler: {}", text::quoted(text::utf8_lossy(program_path)),
                why);
  };
  if (!text::is_valid_utf8(program_path)) return refuse("a desktop entry holds only UTF-8 text");
  // Inside a quoted Exec argument ", `, $ and \ take a backslash, and % is doubled; the key file
  // itself then doubles every backslash. A line break, a carriage return or a tab may stand inside
  // the quotes, but a key file value holds them only as the escapes \n, \r and \t: written raw, a
  // line break would end the Exec line and make the rest of the path a line of its own.
  std::string quoted;
  for (char c : program_path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      return refuse("a desktop entry cannot hold its control characters");
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else {
      // These take one Exec backslash, written as two in the key file: a path /x$y appears as
      // "/x\\$y" in the file.
      if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
      // A lone % would start a field code, so /x/100% is written as "/x/100%%".
      if (c == '%') quoted += '%';
      quoted += c;
    }
  }
  return fmt::format("\"{}\" %u", quoted);
}

// Field values go in as given; exec is already escaped by exec_value(). NoDisplay keeps the entry
// out of menus.
std::string new_entry_content(const HandlerEntry& e) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nMimeType={}\nNoDisplay=true\n",
      e.name, e.exec, e.mime_type);
}

// An empty optional means the file needs no write. A failure carries GLib's message, and
// register_handler() then writes a fresh entry instead.
Result<std::optional<std::string>> updated_entry_content(std::string_view existing, const HandlerEntry& e) {
  glib::KeyFilePtr kf(g_key_file_new());
  GError* err = nullptr;
  if (!g_key_file_load_from_data(
          kf.get(), existing.data(), existing.size(),
          static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), &err)) {
    std::string text = err && err->message ? err->message : "unreadable";
    g_clear_error(&err);
    return fail(text);
  }
  // A file without a Desktop Entry group is left as it is.
  if (!g_key_file_has_group(kf.get(), kGroup.data())) return std::optional<std::string>{};
  // An older copy wrote a line break of its path raw, leaving a second Exec line that the key file
  // keeps (and other readers may take): such an entry is written afresh, like an unreadable one.
  gsize key_count = 0;
  glib::StrvPtr keys(g_key_file_get_keys(kf.get(), kGroup.data(), &key_count, nullptr));
  std::size_t exec_lines = 0;
  for (gsize i = 0; keys && i < key_count; ++i) exec_lines += std::string_view(keys.get()[i]) == "Exec";
  if (exec_lines > 1) return std::optional<std::string>{new_entry_content(e)};
  bool changed = false;

  glib::CharsPtr mime(g_key_file_get_value(kf.get(), kGroup.data(), "MimeType", nullptr));
  std::string old_mime = mime ? mime.get() : "";
  bool listed = false;
  {
    std::string_view rest = old_mime;
    while (true) {
      auto semi = rest.find(';');
      if (rest.substr(0, semi) == e.mime_type) listed = true;
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  if (!listed) {
    // For an old value "text/html;" and the type x-scheme-handler/foo, the new value is
    // "text/html;x-scheme-handler/foo".
    std::string base = trim_trailing_separators(old_mime);
    std::string value = base.empty() ? e.mime_type : fmt::format("{};{}", base, e.mime_type);
    g_key_file_set_value(kf.get(), kGroup.data(), "MimeType", value.c_str());
    changed = true;
  }

  glib::CharsPtr exec(g_key_file_get_value(kf.get(), kGroup.data(), "Exec", nullptr));
  // Exec is rewritten when it is absent or different, as after the program file has moved, so the
  // entry follows the current path.
  if (!exec || e.exec != exec.get()) {
    g_key_file_set_value(kf.get(), kGroup.data(), "Exec", e.exec.c_str());
    changed = true;
  }
  if (!changed) return std::optional<std::string>{};
  gsize length = 0;
  glib::CharsPtr data(g_key_file_to_data(kf.get(), &length, nullptr));
  return std::optional<std::string>{std::string(data.get(), length)};
}

Status register_handler(const HandlerEntry& e) {
  if (auto r = fs::create_dirs(e.applications_dir); !r)
    return fail(e.applications_dir.string() + ": " + r.error());
  auto path = e.applications_dir / e.file_name;
  std::optional<std::string> content;
  auto existing = fs::read_file(path);
  if (existing) {
    auto updated = updated_entry_content(*existing, e);
    content = updated ? *updated : std::optional<std::string>{new_entry_content(e)};
  } else {
    content = new_entry_content(e);
  }
  if (content) {
    // write_file_atomic is given a .tmp sibling of the target; after a failed write that file is
    // unlinked.
    auto tmp = path;
    tmp += ".tmp";
    if (auto r = fs::write_file_atomic(path, tmp, *content); !r) {
      ::unlink(tmp.c_str());
      return fail(path.string() + ": " + r.error());
    }
  }
  // Both tools run after the write, in this order; the first failure is returned, and xdg-mime is
  // not run after a database failure.
  if (auto r = run_and_wait({"update-desktop-database", e.applications_dir.string()}); !r) return r;
  if (auto r = run_and_wait({"xdg-mime", "default", e.file_name, e.mime_type}); !r) return r;
  return {};
}

// For scheme "foo" the entry is <data_home>/applications/<executable_name>-handler.desktop with
// MimeType x-scheme-handler/foo.
Result<HandlerEntry> handler_entry(std::string_view scheme, const config::AppConfig& c) {
  auto data = paths::data_home();
  if (!data) return fail(data.error());
  auto program = paths::own_program();
  if (!program) return fail(program.error());
  auto exec = exec_value(program->path.string());
  if (!exec) return fail(exec.error());
  return HandlerEntry{
      .applications_dir = *data / "applications",
      .file_name = std::string(c.executable_name) + "-handler.desktop",
      .name = std::string(c.product_name),
      .exec = std::move(*exec),
      .mime_type = fmt::format("x-scheme-handler/{}", scheme),
  };
}

// Stops at the first scheme that fails; entries registered before it stay in place.
Status register_desktop_schemes(const DeepLinkSettings& settings, const config::AppConfig& config) {
  for (const auto& scheme : settings.schemes) {
    auto entry = handler_entry(scheme, config);
    if (!entry) return fail(entry.error());
    if (auto r = register_handler(*entry); !r) return r;
  }
  return {};
}

shell::Service make_deep_link_service(DeepLinkSettings settings) {
  shell::Service s;
  s.name = "deep-link";
  s.setup = [settings = std::move(settings)](shell::App& app) -> Status {
    auto state = std::make_shared<CurrentLink>();
    app.manage(state);
    // The link is stored in the CurrentLink the app holds, which is the one get_current looks up.
    state = app.state<CurrentLink>();
    // The link is stored before the event is emitted, so a get_current answering after the event
    // sees it. The event carries a one-element array.
    if (auto link = pick_link(app.args(), settings.schemes)) {
      std::vector<std::string> urls{*link};
      {
        std::lock_guard lock(state->mutex);
        state->urls = urls;
      }
      app.emit("deep-link://new-url", json::Json(urls));
    }
    return {};
  };
  s.commands.emplace("get_current", [](shell::App& app, shell::Invocation call) {
    auto state = app.state<CurrentLink>();
    // The answer is null when no state is held or no link was given; otherwise it is the same
    // one-element array as the event.
    json::Json answer = nullptr;
    if (state) {
      std::lock_guard lock(state->mutex);
      if (state->urls) answer = json::Json(*state->urls);
    }
    call.reply.resolve(std::move(answer));
  });
  return s;
}

}  // namespace trovana::desktop
