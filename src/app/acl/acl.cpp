/*
 * Decides whether a command call from a page may go ahead. check_call compares the per-run key
 * first, then parses "plugin:<service>|<command>", then looks the key up in the build-time grant
 * table, then asks the caller's callbacks whether the service and command exist, and stops at the
 * first failure with a verdict and refusal text. The grant lookup uses equal_range, so
 * table::grants must be sorted by key. Window patterns and opener scopes are both matched with
 * glob_match.
 */
#include "app/acl/acl.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/acl/grant_table.hpp"

namespace trovana::acl {
namespace {

// Compares without an early exit, so the time taken does not tell how much of a guessed key was right.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte difference is OR-ed in, so diff stays 0 only when all bytes agree; only a length
  // mismatch returns early.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool valid_part(std::string_view s) {
  // Empty parts, and parts holding '|', ':' or white space, are refused. So "plugin:a|b|c" fails:
  // the split is at the first '|', which leaves "b|c" as the command.
  return !s.empty() && s.find_first_of("|: \t\r\n") == std::string_view::npos;
}

// Compares a grant with a bare key in both argument orders, as equal_range needs.
struct ByKey {
  bool operator()(const table::Grant& g, std::string_view key) const { return g.key < key; }
  bool operator()(std::string_view key, const table::Grant& g) const { return key < g.key; }
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one backtrack point (the last '*'): linear in practice, never exponential.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      // A lone trailing '\' escapes nothing and has to match a literal backslash.
      bool escaped = pattern[p] == '\\' && p + 1 < pattern.size();
      char want = escaped ? pattern[p + 1] : pattern[p];
      if ((!escaped && want == '?') || want == text[t]) {
        p += escaped ? 2 : 1;
        ++t;
        continue;
      }
    }
    // On a mismatch the match restarts just after the last '*', which now takes one more byte.
    // Example: "a*c" on "abbc" backtracks twice, with the star taking "b" and then "bb" before 'c'
    // matches.
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_granted(std::string_view command_key, std::string_view window_label, Origin origin) {
  auto range = std::equal_range(table::grants.begin(), table::grants.end(), command_key, ByKey{});
  for (auto it = range.first; it != range.second; ++it) {
    // Local-only grants are skipped for remote pages. Several grants can share one key, so the
    // loop goes on to the next one.
    if (it->local && origin != Origin::Local) continue;
    for (std::string_view pattern : it->windows)
      if (glob_match(pattern, window_label)) return true;
  }
  return false;
}

std::span<const std::string_view> granted_commands() {
  return table::granted_keys;
}

std::string not_allowed(std::string_view command_key) {
  return fmt::format("Command {} not allowed by ACL", command_key);
}
std::string plugin_not_found(std::string_view service) {
  return fmt::format("plugin {} not found", service);
}
std::string command_not_found(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

CallCheck check_call(const CallContext& call) {
  CallCheck out{};
  if (call.expected_key.empty() || !same_key(call.expected_key, call.given_key)) {
    out.verdict = Verdict::BadKey;
    return out;
  }

  constexpr std::string_view kPrefix = "plugin:";
  std::string_view key = call.command_key;
  std::size_t bar = key.find('|');
  bool well_formed = key.starts_with(kPrefix) && bar != std::string_view::npos &&
                     valid_part(key.substr(kPrefix.size(), bar - kPrefix.size())) &&
                     valid_part(key.substr(bar + 1));
  if (well_formed) {
    out.service = std::string(key.substr(kPrefix.size(), bar - kPrefix.size()));
    out.command = std::string(key.substr(bar + 1));
  }
  // A malformed key gets the same NotAllowed text as an ungranted one, and service and command
  // then stay empty.
  if (!well_formed || !is_granted(key, call.window_label, call.origin)) {
    out.verdict = Verdict::NotAllowed;
    out.message = not_allowed(key);
    return out;
  }
  if (!call.has_service || !call.has_service(out.service)) {
    out.verdict = Verdict::PluginNotFound;
    out.message = plugin_not_found(out.service);
    return out;
  }
  if (!call.has_command || !call.has_command(out.service, out.command)) {
    out.verdict = Verdict::CommandNotFound;
    out.message = command_not_found(out.command);
    return out;
  }
  out.verdict = Verdict::Allowed;
  return out;
}

bool opener_url_allowed(std::string_view url) {
  bool allowed = false;
  for (const auto& s : table::scopes) {
    if (s.service != "opener" || s.field != "url" || !glob_match(s.value, url)) continue;
    // A matching deny entry refuses the URL at once, wherever it stands among the allow entries.
    // With no matching allow entry the URL is refused too.
    if (!s.allow) return false;
    allowed = true;
  }
  return allowed;
}

}  // namespace trovana::acl
