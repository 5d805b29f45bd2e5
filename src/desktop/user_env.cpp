/*
 * Rebuilds a child's environment from a list of "NAME=value" strings. A first pass collects
 * APPDIR, OWD and the prefixed saved copies. A second pass drops the AppImage markers, puts saved
 * values back, and strips AppDir entries from every other value read as a colon list. Saved
 * variables missing from the result are appended at the end.
 */
#include "desktop/user_env.hpp"

#include <algorithm>
#include <map>
#include <string_view>

extern char** environ;

namespace trovana::desktop {

namespace {

constexpr std::string_view kSavedPrefix = "TROVANA_APPRUN_SAVED_";

// An entry without '=' gives the whole entry as its name.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string_view value_of(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view{} : entry.substr(eq + 1);
}

// Needs a '/' after the prefix: with dir "/a", "/a" and "/a/lib" match but "/ab" does not.
bool under(std::string_view path, std::string_view dir) {
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// The list without its elements under `dir`; nothing when every element was one.
std::optional<std::string> without_entries_under(std::string_view list, std::string_view dir) {
  std::string out;
  bool dropped = false, kept = false;
  for (;;) {
    const std::size_t colon = list.find(':');
    const std::string_view element = list.substr(0, colon);
    if (under(element, dir)) {
      dropped = true;
    } else {
      if (kept) out += ':';
      out += element;
      kept = true;
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  // An empty value is one empty element that is kept, so it stays an empty string.
  // "/a/lib:/usr/lib" with dir "/a" gives "/usr/lib", while "/a/lib" alone gives nullopt.
  if (!dropped) return out;
  if (!kept) return std::nullopt;
  return out;
}

}  // namespace

UserEnvironment user_environment(const std::vector<std::string>& own) {
  std::string appdir;
  std::optional<std::string> owd;
  // std::less<> lets find take the string_view name without building a string.
  std::map<std::string, std::string, std::less<>> saved;
  for (const auto& entry : own) {
    const std::string_view name = name_of(entry);
    if (name == "APPDIR") appdir = std::string(value_of(entry));
    if (name == "OWD") owd = std::string(value_of(entry));
    if (name.starts_with(kSavedPrefix)) {
      saved.emplace(std::string(name.substr(kSavedPrefix.size())), std::string(value_of(entry)));
    }
  }
  if (appdir.empty()) return {own, std::nullopt};
  // "/" would make every absolute path lie under the AppDir.
  while (appdir.size() > 1 && appdir.back() == '/') appdir.pop_back();

  UserEnvironment out;
  for (const auto& entry : own) {
    const std::string_view name = name_of(entry);
    if (name == "APPDIR" || name == "APPIMAGE" || name == "ARGV0" || name == "OWD" ||
        name.starts_with(kSavedPrefix)) {
      continue;
    }
    if (auto it = saved.find(name); it != saved.end()) {
      out.env.push_back(std::string(name) + "=" + it->second);
      continue;
    }
    // Trimming leaves "/" only when APPDIR held nothing but slashes; values then pass unchanged.
    if (appdir == "/") {
      out.env.push_back(entry);
      continue;
    }
    // A nullopt here leaves the variable out entirely.
    if (auto kept = without_entries_under(value_of(entry), appdir)) {
      out.env.push_back(std::string(name) + "=" + *kept);
    }
  }
  // A saved value whose variable the program has since unset is restored as well.
  for (const auto& entry : saved) {
    const std::string& name = entry.first;
    const bool present = std::any_of(out.env.begin(), out.env.end(), [&](const std::string& e) {
      return name_of(e) == name;
    });
    if (!present) out.env.push_back(name + "=" + entry.second);
  }
  // An empty OWD leaves working_dir unset, so the child keeps ours.
  if (owd && !owd->empty()) out.working_dir = *owd;
  return out;
}

UserEnvironment user_environment() {
  std::vector<std::string> own;
  for (char** e = environ; e && *e; ++e) own.emplace_back(*e);
  return user_environment(own);
}

}  // namespace trovana::desktop
