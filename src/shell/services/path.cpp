/*
 * Provides string-only operations on slash-separated paths, a resolver for named directories, and
 * the `path` service that exposes them as commands. normalize() underlies the others: join(),
 * resolve() and the directory lookups all pass their results through it. resolve_directory() takes
 * its environment through a DirectoryEnv, so the lookup rules read no process state directly.
 * make_path_service fills that DirectoryEnv from getenv, the password database, the app data
 * directory and /proc/self/exe. Every command goes through handler(), which parses the arguments
 * and settles the reply on the calling thread with errors prefixed by "path.<command>".
 */
#include "shell/services/path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "app/config.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace trovana::shell::services {
namespace path {
namespace {

// Empty pieces are dropped, so leading, trailing and repeated slashes vanish: "/a//b/" gives {"a",
// "b"}.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Keeps a lone "/" so that the root stays the root: "a//" gives "a" and "///" gives "/".
std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

bool is_absolute(std::string_view p) {
  return !p.empty() && p.front() == '/';
}

// Trace: "/a/./b/../../.." keeps a, keeps b, pops b, pops a, then drops the last ".." at the root,
// giving "/". A relative "../a/../.." gives "../..". An empty path gives ".".
std::string normalize(std::string_view p) {
  const bool abs = is_absolute(p);
  std::vector<std::string_view> kept;
  for (std::string_view c : components(p)) {
    if (c == ".") continue;
    if (c == "..") {
      // A ".." already kept, such as one at the start of a relative path, cannot be cancelled by a
      // later "..", so those pile up instead.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!abs) {
        kept.push_back(c);  // a relative path may climb above where it starts
      }
      continue;
    }
    kept.push_back(c);
  }
  std::string out = abs ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// Trailing slashes are ignored, so "a/b/" gives "b". The extension may be given with or without
// its dot. It is removed only when the name is longer than it: "foo.txt" with "txt" gives "foo",
// but ".txt" with ".txt" stays ".txt". The empty path and "/" fail.
Result<std::string> basename(std::string_view p, std::optional<std::string_view> ext) {
  std::string_view s = strip_trailing_slashes(p);
  if (s.empty() || s == "/") return fail("{} has no file name", text::quoted(p));
  std::size_t slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (ext && !ext->empty()) {
    std::string suffix = ext->front() == '.' ? std::string(*ext) : "." + std::string(*ext);
    if (name.size() > suffix.size() && name.ends_with(suffix)) name.remove_suffix(suffix.size());
  }
  return std::string(name);
}

// Worked cases: "a" gives ".", "/a" and "/" give "/", "a//b" gives "a", and "a/b/" gives "a". Only
// the empty path fails.
Result<std::string> dirname(std::string_view p) {
  if (p.empty()) return fail("the path is empty");
  std::string_view s = strip_trailing_slashes(p);
  std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::string(".");
  std::string_view parent = s.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

// "archive.tar.gz" gives "gz", while ".bashrc" and "file." fail. Errors from basename, such as for
// "/", are passed through.
Result<std::string> extname(std::string_view p) {
  auto name = basename(p);
  if (!name) return name;
  std::size_t dot = name->rfind('.');
  // A leading dot names a hidden file, not an extension; a trailing dot leaves nothing.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size() || *name == "..")
    return fail("{} has no extension", text::quoted(p));
  return name->substr(dot + 1);
}

// Empty parts are skipped and the result is normalized: {"/a", "", "../b"} becomes "/a/../b" and
// then "/b". With no non-empty parts the result is ".".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return normalize(out);
}

// Only the last absolute part and those after it count. With cwd "/w", {"a", "/b", "c"} gives
// "/b/c" and {"a", "b"} gives "/w/a/b". An empty list gives the normalized cwd.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::size_t start = 0;
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (is_absolute(parts[i])) {
      start = i;
      break;
    }
  }
  std::vector<std::string> used;
  if (parts.empty() || !is_absolute(parts[start])) used.emplace_back(cwd);
  used.insert(used.end(), parts.begin() + static_cast<std::ptrdiff_t>(start), parts.end());
  return join(used);
}

std::vector<std::pair<std::string, std::string>> parse_user_dirs(std::string_view text,
                                                                 std::string_view home) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // The `<=` bound makes a last line without a newline still get read. After a final newline, one
  // empty line is seen and skipped; pos then passes size() and the loop ends.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    // Only a double-quoted value is accepted, as in XDG_MUSIC_DIR="$HOME/Music"; unquoted or too
    // short values skip the line.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // Shell-style escapes inside the double quotes.
    std::string raw;
    bool ok = true;
    for (std::size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      // A backslash takes the next character literally. A lone trailing backslash, or an unescaped
      // quote inside the value, discards the whole line.
      if (c == '\\') {
        if (i + 1 >= value.size()) {
          ok = false;
          break;
        }
        raw += value[++i];
      } else if (c == '"') {
        ok = false;
        break;
      } else {
        raw += c;
      }
    }
    if (!ok) continue;
    std::string resolved;
    // Only "$HOME" itself or a "$HOME/" prefix is expanded; substr(5) keeps the slash, so
    // "$HOME/Music" with home "/home/u" gives "/home/u/Music". "$HOMEx" is neither expanded nor
    // absolute, so it is skipped.
    if (raw == "$HOME" || raw.starts_with("$HOME/")) {
      resolved = std::string(home) + raw.substr(5);
    } else if (is_absolute(raw)) {
      resolved = raw;
    } else {
      continue;  // the file format allows nothing else
    }
    // Normalizing lets the later comparison with the home directory match values such as "$HOME/"
    // or "$HOME/./".
    std::string clean = normalize(resolved);
    bool replaced = false;
    for (auto& [n, v] : out)
      if (n == name) {
        v = clean;  // the last assignment wins, as when the shell reads the file
        replaced = true;
      }
    if (!replaced) out.emplace_back(std::move(name), std::move(clean));
  }
  return out;
}

// Environment values count only when absolute; empty or relative ones are treated as unset. HOME
// falls back to home_fallback, and a missing XDG variable falls back to a path under home. For
// example, with only HOME=/home/u set, "config" gives "/home/u/.config" and "appConfig" gives
// "/home/u/.config/<identifier>".
Result<std::string> resolve_directory(std::string_view directory, const DirectoryEnv& env) {
  auto var = [&](std::string_view name) -> std::optional<std::string> {
    // When no getenv function is given, every variable counts as unset.
    auto v = env.getenv ? env.getenv(name) : std::nullopt;
    if (v && is_absolute(*v)) return normalize(*v);
    return std::nullopt;
  };
  auto home = [&]() -> Result<std::string> {
    if (auto h = var("HOME")) return *h;
    if (is_absolute(env.home_fallback)) return normalize(env.home_fallback);
    return fail("cannot find the home directory");
  };
  auto xdg = [&](std::string_view name, std::string_view fallback) -> Result<std::string> {
    if (auto v = var(name)) return *v;
    auto h = home();
    if (!h) return h;
    return join({*h, std::string(fallback)});
  };
  auto under = [&](Result<std::string> base, std::string_view child) -> Result<std::string> {
    if (!base) return base;
    return join({*base, std::string(child)});
  };

  if (directory == "home") return home();
  if (directory == "data" || directory == "localData") return xdg("XDG_DATA_HOME", ".local/share");
  if (directory == "config") return xdg("XDG_CONFIG_HOME", ".config");
  if (directory == "cache") return xdg("XDG_CACHE_HOME", ".cache");
  if (directory == "appConfig") return under(xdg("XDG_CONFIG_HOME", ".config"), env.identifier);
  if (directory == "appCache") return under(xdg("XDG_CACHE_HOME", ".cache"), env.identifier);
  // These three names share the app data directory; only appLog adds "logs" below it. A failed or
  // relative app data directory is an error instead of a fallback.
  if (directory == "appData" || directory == "appLocalData" || directory == "appLog") {
    if (!env.app_data_dir) return fail("application data directory: {}", env.app_data_dir.error());
    std::string base = env.app_data_dir->string();
    if (!is_absolute(base)) return fail("application data directory {} is not absolute", text::quoted(base));
    return directory == "appLog" ? join({base, "logs"}) : normalize(base);
  }
  if (directory == "runtime") {
    if (auto v = var("XDG_RUNTIME_DIR")) return *v;
    return fail("the runtime directory is not set up (XDG_RUNTIME_DIR is unset)");
  }
  if (directory == "temp") {
    if (auto v = var("TMPDIR")) return *v;
    // Used when TMPDIR is unset or not absolute.
    return std::string("/tmp");
  }
  if (directory == "resource") {
    std::string dir = env.executable_dir.string();
    if (!is_absolute(dir)) return fail("cannot find the program's directory");
    return normalize(dir);
  }

  struct UserDir {
    std::string_view name, key;
  };
  // Each directory name maps to the KEY in the variable name XDG_<KEY>_DIR, which is looked up
  // both in the environment and in user-dirs.dirs.
  static constexpr std::array<UserDir, 8> kUserDirs{{{"desktop", "DESKTOP"},
                                                     {"document", "DOCUMENTS"},
                                                     {"download", "DOWNLOAD"},
                                                     {"audio", "MUSIC"},
                                                     {"picture", "PICTURES"},
                                                     {"video", "VIDEOS"},
                                                     {"template", "TEMPLATES"},
                                                     {"public", "PUBLICSHARE"}}};
  // The environment variable is tried first; only when it is unset or relative is user-dirs.dirs
  // read from the config directory. A value equal to home counts as unset. In that case "desktop"
  // still falls back to "<home>/Desktop", and every other name fails.
  for (const auto& u : kUserDirs) {
    if (directory != u.name) continue;
    auto h = home();
    if (!h) return h;
    std::string variable = fmt::format("XDG_{}_DIR", u.key);
    std::optional<std::string> value = var(variable);
    if (!value) {
      auto config = xdg("XDG_CONFIG_HOME", ".config");
      if (!config) return config;
      // A missing or unreadable file means no directory is set up, as on a fresh account.
      auto text = fs::read_file_limited(join({*config, "user-dirs.dirs"}), 64 * 1024);
      if (text)
        for (const auto& [name, v] : parse_user_dirs(*text, *h))
          if (name == variable) value = v;
    }
    // "$HOME" itself is how the file says that a directory is switched off.
    if (value && *value != *h) return *value;
    if (u.name == "desktop") return join({*h, "Desktop"});
    return fail("the {} directory is not set up ({} in user-dirs.dirs)", u.name, variable);
  }
  return fail(
      "unknown directory {}; expected one of home, desktop, document, download, picture, video, audio, "
      "template, public, data, localData, config, cache, runtime, temp, resource, appData, appLocalData, "
      "appConfig, appCache, appLog",
      text::quoted(directory));
}

}  // namespace path

namespace {

using json::Json;

// Fails on a missing key, a non-array value, or any element that is not a string; the error names
// that element's index.
Result<std::vector<std::string>> string_array(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return fail("missing field `{}`", key);
  if (!it->is_array())
    return fail("field `{}`: invalid type: {}, expected an array of strings", key, json::describe(*it));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& v = (*it)[i];
    if (!v.is_string())
      return fail("field `{}[{}]`: invalid type: {}, expected a string", key, i, json::describe(v));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Runs `body` and turns its result into the reply; errors name the command.
template <class F>
CommandHandler handler(std::string name, F body) {
  // The work runs synchronously on the thread that invoked the command.
  return [name = std::move(name), body = std::move(body)](App& app, Invocation call) {
    Result<Json> r = [&]() -> Result<Json> {
      auto reader = json::ObjectReader::of(call.args, "an object of arguments");
      if (!reader) return fail(reader.error());
      return body(app, *reader, call.args);
    }();
    call.reply.settle(std::move(r), fmt::format("path.{}", name));
  };
}

Result<Json> string_result(Result<std::string> r) {
  if (!r) return fail(r.error());
  return Json(std::move(*r));
}

// Reads the process environment at each call, so a changed variable is seen by the next command.
std::optional<std::string> process_env(std::string_view name) {
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

// Looks up the password database entry for the real user id. An empty result is not absolute, so
// resolve_directory treats it as no fallback.
std::string account_home() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// /proc/self/exe is the Linux link to the running executable. On failure the path is empty, which
// "resource" then rejects as not absolute.
std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

}  // namespace

Service make_path_service() {
  Service s;
  s.name = "path";
  s.commands["basename"] =
      handler("basename", [](App&, const json::ObjectReader& r, const Json&) -> Result<Json> {
        auto p = r.string("path");
        if (!p) return fail(p.error());
        auto ext = r.optional_string("ext");
        if (!ext) return fail(ext.error());
        // An absent `ext` becomes nullopt, while an empty one is passed on and ignored by
        // basename.
        return string_result(
            path::basename(*p, *ext ? std::optional<std::string_view>(**ext) : std::nullopt));
      });
  s.commands["dirname"] =
      handler("dirname", [](App&, const json::ObjectReader& r, const Json&) -> Result<Json> {
        auto p = r.string("path");
        if (!p) return fail(p.error());
        return string_result(path::dirname(*p));
      });
  s.commands["extname"] =
      handler("extname", [](App&, const json::ObjectReader& r, const Json&) -> Result<Json> {
        auto p = r.string("path");
        if (!p) return fail(p.error());
        return string_result(path::extname(*p));
      });
  s.commands["is_absolute"] =
      handler("is_absolute", [](App&, const json::ObjectReader& r, const Json&) -> Result<Json> {
        auto p = r.string("path");
        if (!p) return fail(p.error());
        return Json(path::is_absolute(*p));
      });
  s.commands["normalize"] =
      handler("normalize", [](App&, const json::ObjectReader& r, const Json&) -> Result<Json> {
        auto p = r.string("path");
        if (!p) return fail(p.error());
        return Json(path::normalize(*p));
      });
  s.commands["join"] = handler("join", [](App&, const json::ObjectReader&, const Json& args) -> Result<Json> {
    auto parts = string_array(args, "paths");
    if (!parts) return fail(parts.error());
    return Json(path::join(*parts));
  });
  s.commands["resolve"] =
      handler("resolve", [](App&, const json::ObjectReader&, const Json& args) -> Result<Json> {
        auto parts = string_array(args, "paths");
        if (!parts) return fail(parts.error());
        std::error_code ec;
        // The current directory is read on each call, so resolve follows any chdir made since the
        // last call.
        auto cwd = std::filesystem::current_path(ec);
        if (ec) return fail("current directory: {} (os error {})", ec.message(), ec.value());
        return Json(path::resolve(*parts, cwd.string()));
      });
  s.commands["resolve_directory"] =
      handler("resolve_directory", [](App& app, const json::ObjectReader& r, const Json&) -> Result<Json> {
        auto dir = r.string("directory");
        if (!dir) return fail(dir.error());
        auto sub = r.optional_string("path");
        if (!sub) return fail(sub.error());
        if (*sub && path::is_absolute(**sub))
          return fail("field `path`: {} is absolute; expected a path inside the directory",
                      text::quoted(**sub));
        // A fresh DirectoryEnv is built for each call, so environment and account changes are
        // picked up every time.
        path::DirectoryEnv env{.getenv = process_env,
                               .home_fallback = account_home(),
                               .app_data_dir = app.app_data_dir(),
                               .identifier = std::string(app.config().identifier),
                               .executable_dir = executable_dir()};
        auto base = path::resolve_directory(*dir, env);
        if (!base) return fail(base.error());
        // join normalizes the combined path, so a trailing slash or "." segments in `path`
        // disappear from the answer.
        if (*sub) return Json(path::join({*base, **sub}));
        return Json(*base);
      });
  return s;
}

}  // namespace trovana::shell::services
