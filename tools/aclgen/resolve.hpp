#pragma once
// The build-time side of the permission system: reads the permission manifests of the services and
// the window capabilities (JSON data files), resolves every permission reference down to commands,
// and writes the grant table as C++ source that the program compiles in.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace trovana::aclgen {

// A named entry of a manifest: commands it allows, commands it denies, and scope entries (objects
// whose fields are all strings, e.g. {"url": "https://*"}) that apply to the whole service.
struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::map<std::string, std::string>> scope_allow;
  std::vector<std::map<std::string, std::string>> scope_deny;
};

struct Manifest {
  std::string service;
  std::vector<std::string> commands;
  // Written by hand plus the generated "allow-<command>" / "deny-<command>" of every command.
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, std::vector<std::string>, std::less<>> sets;
  std::vector<std::string> default_permission;  // what "<service>:default" means
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // glob patterns of window labels
  std::vector<std::string> webviews;     // glob patterns of web view labels
  bool local = true;                     // only pages of the app's own origin
  std::vector<std::string> permissions;  // "<service>:<permission or set or default>"
};

// Manifest file:
//   {"service": "opener",
//    "commands": ["open_url", ...],
//    "permissions": {"<name>": {"description": "...", "allow": [cmd...], "deny": [cmd...],
//                               "scope": {"allow": [{"url": "..."}], "deny": [...]}}},
//    "sets": {"<name>": ["<permission or set>", ...]},
//    "default": ["<permission or set>", ...]}
// Every command gets "allow-<command>" and "deny-<command>" (underscores as hyphens) without being
// written out; "permissions" and "sets" are optional.
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view text);

// Capability file:
//   {"identifier": "main", "description": "...", "windows": ["main"], "webviews": [],
//    "local": true, "permissions": ["app:default", "trovana:allow-ota-status", ...]}
[[nodiscard]] Result<Capability> parse_capability(std::string_view text);

struct GrantEntry {
  bool local;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool operator==(const GrantEntry&) const = default;
};

struct ScopeEntry {
  std::string service;
  bool allow;  // false: a deny pattern
  std::string field;
  std::string value;
  bool operator==(const ScopeEntry&) const = default;
};

struct Resolved {
  // "plugin:<service>|<command>" -> the capabilities that grant it.
  std::map<std::string, std::vector<GrantEntry>> grants;
  std::vector<ScopeEntry> scopes;  // global scope of each service, from the granted permissions
};

// Resolves the capabilities against the manifests. A command denied by any capability is granted by
// none: deny always wins over allow. Unknown services, permissions and sets are errors, as are
// cycles between sets.
[[nodiscard]] Result<Resolved> resolve(const std::vector<Manifest>& manifests,
                                       const std::vector<Capability>& capabilities);

// The grant table as a C++ translation unit for src/app/acl/grant_table.hpp.
[[nodiscard]] std::string emit_cpp(const Resolved& resolved);

}  // namespace trovana::aclgen
