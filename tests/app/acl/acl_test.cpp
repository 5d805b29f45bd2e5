/*
 * Tests the command access list: which command keys are granted, that all other keys are refused,
 * the order in which check_call applies its checks, the refusal texts, the opener's URL patterns
 * and glob matching. expected_keys turns the hand-written lists per namespace into
 * "plugin:<namespace>|<command>" keys. The grant tests compare those keys against
 * granted_commands() and is_granted. The CheckCall cases run check_call against a fake shell whose
 * lookup callbacks record every question asked. Each case therefore states both the verdict and
 * which lookups happened before that verdict was reached.
 */
#include "app/acl/acl.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trovana::acl {
namespace {

// The commands pages may call, written out from the product's list of granted commands rather than
// derived from the manifests, so a wrong default permission shows up here.
const std::map<std::string, std::string> kGrantedByNamespace = {
    {"app",
     "bundle_type identifier name register_listener remove_listener supports_multiple_windows version "
     "shell_version"},
    {"deep-link", "get_current"},
    {"event", "emit emit_to listen unlisten"},
    {"image", "from_bytes from_path new rgba size"},
    {"trovana", "bundle_ready ota_check ota_status"},
    {"log", "log"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"opener", "open_url reveal_item_in_dir"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"resources", "close"},
    {"store", "clear delete entries get get_store has keys length load reload reset save set values"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window",
     "activity_name available_monitors current_monitor cursor_position get_all_windows inner_position "
     "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused "
     "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
     "monitor_from_point outer_position outer_size primary_monitor scale_factor scene_identifier theme "
     "title"},
};

// Builds the full key set. For example, namespace "log" with command "log" gives "plugin:log|log".
// Because the result is a std::set, the keys come out sorted, and a command written twice in one
// list collapses into a single key.
std::set<std::string> expected_keys() {
  std::set<std::string> keys;
  for (const auto& [ns, commands] : kGrantedByNamespace) {
    std::istringstream in(commands);
    // operator>> splits on whitespace, so a list may continue across adjacent string literals as
    // long as each piece ends in a space. Without that space, two commands would fuse into one key
    // that no grant matches.
    for (std::string c; in >> c;) keys.insert("plugin:" + ns + "|" + c);
  }
  return keys;
}

// Four separate checks against the hand list: the total count, sorted order, no duplicates and
// exact equality. A lost, extra or misordered grant each fails on its own line.
TEST(GrantTable, GrantsExactlyTheListedCommands) {
  auto expected = expected_keys();
  // The grant table is copied into a vector so that its own order and its duplicates stay visible
  // to the checks below.
  std::vector<std::string> actual(granted_commands().begin(), granted_commands().end());
  // The product grants 113 commands in all: a grant lost or added shows here even where the list
  // above was edited to match.
  EXPECT_EQ(actual.size(), 113u);
  // The table itself must already be sorted; sorting a copy here would hide a table that is out of
  // order.
  EXPECT_TRUE(std::is_sorted(actual.begin(), actual.end()));
  EXPECT_EQ(std::set<std::string>(actual.begin(), actual.end()).size(), actual.size()) << "duplicate keys";
  // std::set iterates in ascending order, so want is sorted too, and the equality check below also
  // compares order.
  std::vector<std::string> want(expected.begin(), expected.end());
  EXPECT_EQ(actual, want);
}

// Every granted key is accepted only for the window labelled exactly "main" with a Local origin. A
// Remote page, another label, a label that merely starts with "main" and the empty label are all
// refused.
TEST(GrantTable, EveryGrantHoldsOnlyForLocalPagesOfTheMainWindow) {
  for (const auto& key : expected_keys()) {
    EXPECT_TRUE(is_granted(key, "main", Origin::Local)) << key;
    EXPECT_FALSE(is_granted(key, "main", Origin::Remote)) << key;
    EXPECT_FALSE(is_granted(key, "second", Origin::Local)) << key;
    // "main2" shows that the window label is matched in full, not by prefix.
    EXPECT_FALSE(is_granted(key, "main2", Origin::Local)) << key;
    EXPECT_FALSE(is_granted(key, "", Origin::Local)) << key;
  }
}

// Keys outside the list must be refused even for the one context where granted keys pass. The near
// misses cover a trailing space, upper case, an empty command, an empty service, a missing
// "plugin:" prefix, an extra bar and the empty key.
TEST(GrantTable, CommandsOutsideTheListAreRefused) {
  for (const char* key : {
           "plugin:dialog|message",
           "plugin:dialog|confirm",
           "plugin:dialog|ask",
           "plugin:dialog|open",
           "plugin:dialog|save",
           "plugin:updater|check",
           "plugin:updater|download",
           "plugin:updater|install",
           "plugin:updater|download_and_install",
           "plugin:opener|open_path",
           "plugin:window|set_title",
           "plugin:window|close",
           "plugin:window|set_size",
           "plugin:window|set_position",
           "plugin:window|destroy",
           "plugin:webview|create_webview",
           "plugin:app|show",
           "plugin:deep-link|register",
           "plugin:deep-link|unregister",
           "plugin:trovana|register_listener",
           "plugin:trovana|apple_sign_in",
           "plugin:trovana|set_torch",
           "plugin:unknown|x",
           "plugin:store|set ",
           "plugin:store|SET",
           "plugin:store|",
           "plugin:|set",
           "store|set",
           "plugin:store|set|x",
           "",
       }) {
    // Only "main" with a Local origin is tried, because that is where a granted key would succeed;
    // each false result therefore comes from the key alone.
    EXPECT_FALSE(is_granted(key, "main", Origin::Local)) << key;
  }
}

// One row of the check_call table. The trailing fields have defaults, so most rows stop after
// services_asked.
struct CallCase {
  const char* name;
  std::string given_key;
  std::string command_key;
  std::string window;
  Origin origin;
  Verdict verdict;
  std::string message;
  std::vector<std::string> services_asked;  // every service the check asked about, in order
  std::string service = "", command = "";   // the parts of an allowed call
  // Defaults to the same value as kKey, so rows that leave it out run with a matching expected
  // key.
  std::string expected_key = "k3y-of-this-run-0000";
  bool lookups = true;  // false: a shell that set no service lookups
};

// GoogleTest calls PrintTo to show a parameter in failure output; printing only the case name
// keeps those messages short.
void PrintTo(const CallCase& c, std::ostream* os) {
  *os << c.name;
}

// A parameterised fixture whose rows come from INSTANTIATE_TEST_SUITE_P below.
class CheckCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(CheckCall, RefusesInOrder) {
  const CallCase& c = GetParam();
  // A fake shell: "store", "trovana" and "deep-link" are registered; "trovana" has ota_status only,
  // "store" has set, "deep-link" get_current.
  std::vector<std::string> asked;
  // Designated initialisers must follow the member order of CallContext. Both callbacks capture
  // asked by reference, so they must not outlive this test body.
  CallContext ctx{.expected_key = c.expected_key,
                  .given_key = c.given_key,
                  .command_key = c.command_key,
                  .window_label = c.window,
                  .origin = c.origin,
                  .has_service =
                      [&](std::string_view s) {
                        // Logs each service query by name, so services_asked shows whether
                        // check_call reached the service lookup at all.
                        asked.emplace_back(s);
                        return s == "store" || s == "trovana" || s == "deep-link";
                      },
                  .has_command =
                      [&](std::string_view s, std::string_view cmd) {
                        // Logs command queries as "service|command", which keeps them apart from
                        // service-only entries in the same list.
                        asked.push_back(std::string(s) + "|" + std::string(cmd));
                        return (s == "trovana" && cmd == "ota_status") || (s == "store" && cmd == "set") ||
                               (s == "deep-link" && cmd == "get_current");
                      }};
  // Gives check_call null callbacks; the no_lookups row expects it to treat that as "nothing
  // registered".
  if (!c.lookups) {
    ctx.has_service = nullptr;
    ctx.has_command = nullptr;
  }
  CallCheck r = check_call(ctx);
  EXPECT_EQ(r.verdict, c.verdict);
  EXPECT_EQ(r.message, c.message);
  // service and command are compared only for allowed calls, since the rows leave those parts
  // empty for refusals.
  if (c.verdict == Verdict::Allowed) {
    EXPECT_EQ(r.service, c.service);
    EXPECT_EQ(r.command, c.command);
  }
  // An empty asked list on a refusal proves the refusal came before any lookup.
  EXPECT_EQ(asked, c.services_asked);
}

// The key of this run. It is passed as given_key in the allowed rows and matches the default
// CallCase::expected_key.
const std::string kKey = "k3y-of-this-run-0000";

// Fields in each row: name, given_key, command_key, window, origin, verdict, message,
// services_asked, then the optional service, command, expected_key and lookups. Taken together,
// the rows fix the order of the checks: the key first, then the grant (window, origin and key
// shape), then the service, then the command. The final lambda names each instance after
// CallCase::name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckCall,
    ::testing::Values(
        // A stale key stops everything, even a call that would be refused later.
        CallCase{"stale_key",
                 "k3y-of-last-run-0000",
                 "plugin:trovana|ota_status",
                 "main",
                 Origin::Local,
                 Verdict::BadKey,
                 "",
                 {}},
        CallCase{"stale_key_on_refused_command",
                 "k3y-of-last-run-0000",
                 "plugin:dialog|message",
                 "main",
                 Origin::Local,
                 Verdict::BadKey,
                 "",
                 {}},
        CallCase{
            "empty_key", "", "plugin:trovana|ota_status", "main", Origin::Local, Verdict::BadKey, "", {}},
        CallCase{"key_prefix",
                 "k3y-of-this-run-000",
                 "plugin:trovana|ota_status",
                 "main",
                 Origin::Local,
                 Verdict::BadKey,
                 "",
                 {}},
        CallCase{"allowed",
                 kKey,
                 "plugin:trovana|ota_status",
                 "main",
                 Origin::Local,
                 Verdict::Allowed,
                 "",
                 {"trovana", "trovana|ota_status"},
                 "trovana",
                 "ota_status"},
        CallCase{"store_set",
                 kKey,
                 "plugin:store|set",
                 "main",
                 Origin::Local,
                 Verdict::Allowed,
                 "",
                 {"store", "store|set"},
                 "store",
                 "set"},
        CallCase{"service_name_with_a_dash",
                 kKey,
                 "plugin:deep-link|get_current",
                 "main",
                 Origin::Local,
                 Verdict::Allowed,
                 "",
                 {"deep-link", "deep-link|get_current"},
                 "deep-link",
                 "get_current"},
        CallCase{"second_window",
                 kKey,
                 "plugin:trovana|ota_status",
                 "second",
                 Origin::Local,
                 Verdict::NotAllowed,
                 "Command plugin:trovana|ota_status not allowed by ACL",
                 {}},
        CallCase{"remote_page",
                 kKey,
                 "plugin:trovana|ota_status",
                 "main",
                 Origin::Remote,
                 Verdict::NotAllowed,
                 "Command plugin:trovana|ota_status not allowed by ACL",
                 {}},
        CallCase{"dialog_message",
                 kKey,
                 "plugin:dialog|message",
                 "main",
                 Origin::Local,
                 Verdict::NotAllowed,
                 "Command plugin:dialog|message not allowed by ACL",
                 {}},
        CallCase{"updater_check",
                 kKey,
                 "plugin:updater|check",
                 "main",
                 Origin::Local,
                 Verdict::NotAllowed,
                 "Command plugin:updater|check not allowed by ACL",
                 {}},
        CallCase{"opener_open_path",
                 kKey,
                 "plugin:opener|open_path",
                 "main",
                 Origin::Local,
                 Verdict::NotAllowed,
                 "Command plugin:opener|open_path not allowed by ACL",
                 {}},
        CallCase{"window_set_title",
                 kKey,
                 "plugin:window|set_title",
                 "main",
                 Origin::Local,
                 Verdict::NotAllowed,
                 "Command plugin:window|set_title not allowed by ACL",
                 {}},
        CallCase{"malformed_no_prefix",
                 kKey,
                 "trovana|ota_status",
                 "main",
                 Origin::Local,
                 Verdict::NotAllowed,
                 "Command trovana|ota_status not allowed by ACL",
                 {}},
        CallCase{"malformed_no_bar",
                 kKey,
                 "plugin:trovana",
                 "main",
                 Origin::Local,
                 Verdict::NotAllowed,
                 "Command plugin:trovana not allowed by ACL",
                 {}},
        CallCase{"malformed_extra_bar",
                 kKey,
                 "plugin:trovana|ota_status|x",
                 "main",
                 Origin::Local,
                 Verdict::NotAllowed,
                 "Command plugin:trovana|ota_status|x not allowed by ACL",
                 {}},
        // Granted, but the service is not registered: the grant is checked before the service.
        CallCase{"granted_no_service",
                 kKey,
                 "plugin:window|title",
                 "main",
                 Origin::Local,
                 Verdict::PluginNotFound,
                 "plugin window not found",
                 {"window"}},
        // Not granted and not registered: the grant refusal comes first.
        CallCase{"refused_before_missing_service",
                 kKey,
                 "plugin:dialog|confirm",
                 "main",
                 Origin::Local,
                 Verdict::NotAllowed,
                 "Command plugin:dialog|confirm not allowed by ACL",
                 {}},
        // Granted and registered, but the service lacks the command.
        CallCase{"granted_no_command",
                 kKey,
                 "plugin:trovana|ota_check",
                 "main",
                 Origin::Local,
                 Verdict::CommandNotFound,
                 "Command ota_check not found",
                 {"trovana", "trovana|ota_check"}},
        CallCase{"store_without_handler",
                 kKey,
                 "plugin:store|load",
                 "main",
                 Origin::Local,
                 Verdict::CommandNotFound,
                 "Command load not found",
                 {"store", "store|load"}},
        // A shell that failed to set its key must not let unkeyed calls through.
        CallCase{"empty_expected_key",
                 "",
                 "plugin:trovana|ota_status",
                 "main",
                 Origin::Local,
                 Verdict::BadKey,
                 "",
                 {},
                 "",
                 "",
                 ""},
        // No lookups at all: nothing is registered.
        CallCase{"no_lookups",
                 kKey,
                 "plugin:trovana|ota_status",
                 "main",
                 Origin::Local,
                 Verdict::PluginNotFound,
                 "plugin trovana not found",
                 {},
                 "",
                 "",
                 kKey,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusal texts, which match the messages expected in the CheckCall rows.
TEST(Texts, RefusalTexts) {
  EXPECT_EQ(not_allowed("plugin:dialog|message"), "Command plugin:dialog|message not allowed by ACL");
  EXPECT_EQ(plugin_not_found("store"), "plugin store not found");
  EXPECT_EQ(command_not_found("frobnicate"), "Command frobnicate not found");
}

TEST(OpenerScope, UrlPatterns) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://trovana.example/cards?id=1#top", true},
           {"http://localhost:8080/", true},
           {"https://", true},
           {"mailto:support@trovana.example", true},
           {"tel:+49301234567", true},
           {"ftp://files.example/x", false},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"trovana://localhost/index.html", false},
           {"trovana-global://open/card/1", false},
           {"data:text/html,<script>", false},
           {"HTTPS://EXAMPLE.COM", false},  // patterns are exact; pages hand over normalised URLs
           {" https://example.com", false},
           {"https:/example.com", false},
           {"http:", false},
           {"mailto", false},
           {"", false},
           {"/usr/bin/xterm", false},
           {"xhttps://example.com", false},
       }) {
    // Prints the URL on failure, since all cases share one loop.
    EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
  }
}

// The behaviour these cases pin down for glob_match: '*' matches any run of characters, including
// an empty run and slashes. '?' matches exactly one character. A backslash makes the next
// character literal. Matching is case-sensitive and anchored at both ends.
TEST(Glob, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"main", "main", true},
           {"main", "mains", false},
           {"main", "mai", false},
           {"main", "Main", false},
           {"main", "", false},
           {"", "", true},
           {"", "x", false},
           {"*", "", true},
           {"*", "anything/at/all", true},
           {"http://*", "http://a/b/c", true},
           {"http://*", "https://a", false},
           {"a*b*c", "aXXbYYc", true},
           {"a*b*c", "aXXbYYcZ", false},
           {"a*b*c", "abcbc", true},
           {"*c", "abcbc", true},
           {"a?c", "abc", true},
           {"a?c", "ac", false},
           {"win-*", "win-2", true},
           {"win-*", "win", false},
           {"a\\*", "a*", true},
           {"a\\*", "ab", false},
           {"a\\?", "a?", true},
           {"a\\?", "ab", false},
           {"**x", "x", true},
           {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
       }) {
    // The last case, many stars against a long run of 'a' with no 'b', forces heavy backtracking
    // and must still return false.
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace trovana::acl
