#pragma once
// The permission check for commands from pages: compiled-in permission manifests per service and
// the grant resolved from the window's capability when the program is built.
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace trovana::acl {

// Where the calling page comes from: the app's own scheme (local) or anywhere else (remote).
enum class Origin { Local, Remote };

// Whether "plugin:<service>|<command>" may be called from a page of that origin in that window.
[[nodiscard]] bool is_granted(std::string_view command_key, std::string_view window_label, Origin origin);

// Every granted command key, sorted ("plugin:app|bundle_type", ...).
[[nodiscard]] std::span<const std::string_view> granted_commands();

// Refusal texts.
[[nodiscard]] std::string not_allowed(std::string_view command_key);    // "Command {} not allowed by ACL"
[[nodiscard]] std::string plugin_not_found(std::string_view service);   // "plugin {} not found"
[[nodiscard]] std::string command_not_found(std::string_view command);  // "Command {} not found"

// The full check of one call from a page, in order: command key, grant, service, command.
enum class Verdict {
  BadKey,           // wrong per-run key: no service sees the call and no refusal text is sent
  NotAllowed,       // "Command {} not allowed by ACL"
  PluginNotFound,   // "plugin {} not found"
  CommandNotFound,  // "Command {} not found"
  Allowed,
};
struct CallCheck {
  Verdict verdict;
  std::string message;  // refusal text (empty for BadKey and Allowed)
  std::string service;  // parsed from "plugin:<service>|<command>"
  std::string command;
};
struct CallContext {
  std::string_view expected_key, given_key;
  std::string_view command_key;  // as sent, e.g. "plugin:store|set"
  std::string_view window_label;
  Origin origin;
  std::function<bool(std::string_view service)> has_service;
  std::function<bool(std::string_view service, std::string_view command)> has_command;
};
// A call with the wrong per-run key gets BadKey and nothing else; writing the line about it to
// standard error is the caller's part. An empty expected key matches no call. A command key that is
// not "plugin:<service>|<command>" is refused as not allowed.
[[nodiscard]] CallCheck check_call(const CallContext& call);

// Glob match over bytes: '*' matches any run of bytes (including '/'), '?' exactly one byte, '\'
// makes the next byte literal; everything else matches itself.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

// Whether pages may have the opener open `url`: it matches one of the opener's granted URL
// patterns ("mailto:*", "tel:*", "http://*", "https://*") and none of its deny patterns.
[[nodiscard]] bool opener_url_allowed(std::string_view url);

}  // namespace trovana::acl
