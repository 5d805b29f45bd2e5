#include "aclgen/resolve.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"

namespace trovana::aclgen {
namespace {

using json::Json;

// Names of services, commands and permissions: lower case, digits, '-' or '_', no leading separator.
bool valid_name(std::string_view s, char separator) {
  if (s.empty() || s.front() == separator) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == separator;
  });
}

bool valid_service_name(std::string_view s) {
  return !s.empty() && s.front() != '-' && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

Result<std::vector<std::string>> string_list(const Json& value, std::string_view what) {
  if (!value.is_array())
    return fail("{}: invalid type: {}, expected an array of strings", what, json::describe(value));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return fail("{}: invalid type: {}, expected a string", what, json::describe(item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::vector<std::string>> optional_string_list(const Json& object, std::string_view key,
                                                      std::string_view what) {
  auto it = object.find(key);
  if (it == object.end()) return std::vector<std::string>{};
  return string_list(*it, fmt::format("{} `{}`", what, key));
}

Result<std::vector<std::map<std::string, std::string>>> scope_list(const Json& value, std::string_view what) {
  if (!value.is_array())
    return fail("{}: invalid type: {}, expected an array of objects", what, json::describe(value));
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& item : value) {
    if (!item.is_object() || item.empty())
      return fail("{}: invalid type: {}, expected a non-empty object", what, json::describe(item));
    std::map<std::string, std::string> entry;
    for (const auto& [k, v] : item.items()) {
      if (!v.is_string())
        return fail("{}: field `{}`: invalid type: {}, expected a string", what, k, json::describe(v));
      entry.emplace(k, v.get<std::string>());
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Status check_known_keys(const Json& object, std::initializer_list<std::string_view> known,
                        std::string_view what) {
  for (const auto& [k, v] : object.items()) {
    (void)v;
    if (std::find(known.begin(), known.end(), k) == known.end())
      return fail("{}: unknown field `{}`", what, k);
  }
  return {};
}

Result<Permission> parse_permission(const Json& value, const std::string& name) {
  std::string what = fmt::format("permission `{}`", name);
  if (!value.is_object())
    return fail("{}: invalid type: {}, expected an object", what, json::describe(value));
  if (auto st = check_known_keys(value, {"description", "allow", "deny", "scope"}, what); !st)
    return fail(st.error());
  Permission p;
  auto allow = optional_string_list(value, "allow", what);
  if (!allow) return fail(allow.error());
  auto deny = optional_string_list(value, "deny", what);
  if (!deny) return fail(deny.error());
  p.allow = std::move(*allow);
  p.deny = std::move(*deny);
  if (auto it = value.find("scope"); it != value.end()) {
    if (!it->is_object())
      return fail("{}: scope: invalid type: {}, expected an object", what, json::describe(*it));
    if (auto st = check_known_keys(*it, {"allow", "deny"}, what + " scope"); !st) return fail(st.error());
    if (auto a = it->find("allow"); a != it->end()) {
      auto list = scope_list(*a, what + " scope allow");
      if (!list) return fail(list.error());
      p.scope_allow = std::move(*list);
    }
    if (auto d = it->find("deny"); d != it->end()) {
      auto list = scope_list(*d, what + " scope deny");
      if (!list) return fail(list.error());
      p.scope_deny = std::move(*list);
    }
  }
  if (p.allow.empty() && p.deny.empty() && p.scope_allow.empty() && p.scope_deny.empty())
    return fail("{}: allows, denies and scopes nothing", what);
  return p;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  auto reader = json::ObjectReader::of(*doc, "a manifest object");
  if (!reader) return fail(reader.error());
  if (auto st = check_known_keys(
          *doc, {"service", "description", "commands", "permissions", "sets", "default"}, "manifest");
      !st)
    return fail(st.error());

  Manifest m;
  auto service = reader->string("service");
  if (!service) return fail(service.error());
  if (!valid_service_name(*service)) return fail("invalid service name {}", text::quoted(*service));
  m.service = *service;
  const std::string where = fmt::format("service `{}`", m.service);

  const Json* commands = reader->find("commands");
  if (!commands) return fail("{}: missing field `commands`", where);
  auto list = string_list(*commands, where + " commands");
  if (!list) return fail(list.error());
  std::set<std::string> seen;
  for (const auto& c : *list) {
    if (!valid_name(c, '_')) return fail("{}: invalid command name {}", where, text::quoted(c));
    if (!seen.insert(c).second) return fail("{}: command `{}` listed twice", where, c);
    m.commands.push_back(c);
    m.permissions.emplace("allow-" + hyphenated(c), Permission{.allow = {c}});
    m.permissions.emplace("deny-" + hyphenated(c), Permission{.deny = {c}});
  }

  if (const Json* perms = reader->find("permissions")) {
    if (!perms->is_object())
      return fail("{}: permissions: invalid type: {}, expected an object", where, json::describe(*perms));
    for (const auto& [name, value] : perms->items()) {
      if (!valid_name(name, '-') || name == "default")
        return fail("{}: invalid permission name {}", where, text::quoted(name));
      if (m.permissions.contains(name))
        return fail("{}: permission `{}` is defined by its command already", where, name);
      auto p = parse_permission(value, name);
      if (!p) return fail("{}: {}", where, p.error());
      for (const auto& c : p->allow)
        if (!seen.contains(c)) return fail("{}: permission `{}` allows unknown command `{}`", where, name, c);
      for (const auto& c : p->deny)
        if (!seen.contains(c)) return fail("{}: permission `{}` denies unknown command `{}`", where, name, c);
      m.permissions.emplace(name, std::move(*p));
    }
  }

  if (const Json* sets = reader->find("sets")) {
    if (!sets->is_object())
      return fail("{}: sets: invalid type: {}, expected an object", where, json::describe(*sets));
    for (const auto& [name, value] : sets->items()) {
      if (!valid_name(name, '-') || name == "default")
        return fail("{}: invalid set name {}", where, text::quoted(name));
      if (m.permissions.contains(name)) return fail("{}: set `{}` has the name of a permission", where, name);
      auto members = string_list(value, fmt::format("{} set `{}`", where, name));
      if (!members) return fail(members.error());
      if (members->empty()) return fail("{}: set `{}` is empty", where, name);
      m.sets.emplace(name, std::move(*members));
    }
  }

  const Json* def = reader->find("default");
  if (!def) return fail("{}: missing field `default`", where);
  auto def_list = string_list(*def, where + " default");
  if (!def_list) return fail(def_list.error());
  m.default_permission = std::move(*def_list);

  // Every name a set or the default refers to must exist in this manifest.
  auto known = [&](const std::string& n) { return m.permissions.contains(n) || m.sets.contains(n); };
  for (const auto& [name, members] : m.sets)
    for (const auto& member : members)
      if (!known(member)) return fail("{}: set `{}` names unknown permission `{}`", where, name, member);
  for (const auto& member : m.default_permission)
    if (!known(member)) return fail("{}: default names unknown permission `{}`", where, member);
  return m;
}

Result<Capability> parse_capability(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  auto reader = json::ObjectReader::of(*doc, "a capability object");
  if (!reader) return fail(reader.error());
  if (auto st = check_known_keys(
          *doc, {"identifier", "description", "windows", "webviews", "local", "permissions"}, "capability");
      !st)
    return fail(st.error());
  Capability c;
  auto id = reader->string("identifier");
  if (!id) return fail(id.error());
  c.identifier = *id;
  const std::string where = fmt::format("capability `{}`", c.identifier);
  auto windows = optional_string_list(*doc, "windows", where);
  if (!windows) return fail(windows.error());
  auto webviews = optional_string_list(*doc, "webviews", where);
  if (!webviews) return fail(webviews.error());
  c.windows = std::move(*windows);
  c.webviews = std::move(*webviews);
  if (c.windows.empty() && c.webviews.empty()) return fail("{}: names no window and no web view", where);
  auto local = reader->boolean_or("local", true);
  if (!local) return fail("{}: {}", where, local.error());
  // The permission check knows only the app's own origin and "elsewhere"; granting commands to
  // arbitrary remote pages is not something this program does.
  if (!*local) return fail("{}: only capabilities for local pages are supported", where);
  c.local = true;
  const Json* perms = reader->find("permissions");
  if (!perms) return fail("{}: missing field `permissions`", where);
  auto list = string_list(*perms, where + " permissions");
  if (!list) return fail(list.error());
  c.permissions = std::move(*list);
  return c;
}

Result<Resolved> resolve(const std::vector<Manifest>& manifests,
                         const std::vector<Capability>& capabilities) {
  std::map<std::string, const Manifest*, std::less<>> by_service;
  for (const auto& m : manifests)
    if (!by_service.emplace(m.service, &m).second) return fail("service `{}` has two manifests", m.service);

  std::set<std::string> capability_ids;
  // Per command key: the entries of capabilities that allow it; and the keys denied anywhere.
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::set<std::string> denied;
  std::vector<ScopeEntry> scopes;

  for (const auto& cap : capabilities) {
    if (!capability_ids.insert(cap.identifier).second)
      return fail("capability `{}` is defined twice", cap.identifier);
    const std::string where = fmt::format("capability `{}`", cap.identifier);
    GrantEntry entry{.local = cap.local, .windows = cap.windows, .webviews = cap.webviews};
    std::set<std::string> cap_allow;

    for (const auto& ref : cap.permissions) {
      auto colon = ref.find(':');
      if (colon == std::string::npos)
        return fail("{}: permission {} is not of the form <service>:<name>", where, text::quoted(ref));
      std::string service = ref.substr(0, colon), name = ref.substr(colon + 1);
      auto it = by_service.find(service);
      if (it == by_service.end()) return fail("{}: unknown service `{}` in `{}`", where, service, ref);
      const Manifest& m = *it->second;

      // Expands a name to its permissions, following sets; `path` catches cycles.
      std::vector<const Permission*> found;
      std::vector<std::string> path;
      std::function<Status(const std::string&)> expand = [&](const std::string& n) -> Status {
        if (std::find(path.begin(), path.end(), n) != path.end())
          return fail("{}: permission sets of `{}` form a cycle through `{}`", where, service, n);
        if (auto p = m.permissions.find(n); p != m.permissions.end()) {
          found.push_back(&p->second);
          return {};
        }
        const std::vector<std::string>* members = nullptr;
        if (n == "default") {
          members = &m.default_permission;
        } else if (auto s = m.sets.find(n); s != m.sets.end()) {
          members = &s->second;
        } else {
          return fail("{}: unknown permission `{}:{}`", where, service, n);
        }
        path.push_back(n);
        for (const auto& member : *members)
          if (auto st = expand(member); !st) return st;
        path.pop_back();
        return {};
      };
      if (auto st = expand(name); !st) return fail(st.error());

      for (const Permission* p : found) {
        for (const auto& c : p->allow) cap_allow.insert(fmt::format("plugin:{}|{}", service, c));
        for (const auto& c : p->deny) denied.insert(fmt::format("plugin:{}|{}", service, c));
        for (const auto& s : p->scope_allow)
          for (const auto& [field, value] : s) {
            ScopeEntry e{service, true, field, value};
            if (std::find(scopes.begin(), scopes.end(), e) == scopes.end()) scopes.push_back(e);
          }
        for (const auto& s : p->scope_deny)
          for (const auto& [field, value] : s) {
            ScopeEntry e{service, false, field, value};
            if (std::find(scopes.begin(), scopes.end(), e) == scopes.end()) scopes.push_back(e);
          }
      }
    }
    for (const auto& key : cap_allow) allowed[key].push_back(entry);
  }

  Resolved out;
  for (auto& [key, entries] : allowed)
    if (!denied.contains(key)) out.grants.emplace(key, std::move(entries));
  out.scopes = std::move(scopes);
  return out;
}

namespace {

// A C++ string literal for any bytes.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string list_array(const std::vector<std::string>& items, const std::string& name,
                       std::map<std::vector<std::string>, std::string>& pool, std::string& decls) {
  if (items.empty()) return "{}";
  auto it = pool.find(items);
  if (it != pool.end()) return it->second;
  std::string var = fmt::format("{}{}", name, pool.size());
  decls += fmt::format("constexpr std::string_view {}[] = {{", var);
  for (std::size_t i = 0; i < items.size(); ++i) decls += (i ? ", " : "") + literal(items[i]);
  decls += "};\n";
  pool.emplace(items, var);
  return var;
}

}  // namespace

std::string emit_cpp(const Resolved& resolved) {
  std::string decls, grants, keys, scopes;
  std::map<std::vector<std::string>, std::string> pool;
  std::size_t grant_count = 0;
  for (const auto& [key, entries] : resolved.grants) {  // std::map: already sorted by key
    keys += fmt::format("    {},\n", literal(key));
    for (const auto& e : entries) {
      std::string windows = list_array(e.windows, "kPatterns", pool, decls);
      std::string webviews = list_array(e.webviews, "kPatterns", pool, decls);
      grants += fmt::format("    {{{}, {}, {}, {}}},\n", literal(key), e.local ? "true" : "false", windows,
                            webviews);
      ++grant_count;
    }
  }
  for (const auto& s : resolved.scopes)
    scopes += fmt::format("    {{{}, {}, {}, {}}},\n", literal(s.service), s.allow ? "true" : "false",
                          literal(s.field), literal(s.value));

  std::string out =
      "// Generated by aclgen from the permission manifests and capabilities in src/app/acl. Do not edit.\n"
      "#include \"app/acl/grant_table.hpp\"\n\n"
      "namespace trovana::acl::table {\n"
      "namespace {\n" +
      decls;
  if (grant_count) out += "constexpr Grant kGrantArray[] = {\n" + grants + "};\n";
  if (!resolved.grants.empty()) out += "constexpr std::string_view kKeyArray[] = {\n" + keys + "};\n";
  if (!resolved.scopes.empty()) out += "constexpr Scope kScopeArray[] = {\n" + scopes + "};\n";
  out += "}  // namespace\n\n";
  out += fmt::format("const std::span<const Grant> grants{};\n", grant_count ? "{kGrantArray}" : "{}");
  out += fmt::format("const std::span<const std::string_view> granted_keys{};\n",
                     resolved.grants.empty() ? "{}" : "{kKeyArray}");
  out += fmt::format("const std::span<const Scope> scopes{};\n",
                     resolved.scopes.empty() ? "{}" : "{kScopeArray}");
  out += "\n}  // namespace trovana::acl::table\n";
  return out;
}

}  // namespace trovana::aclgen
