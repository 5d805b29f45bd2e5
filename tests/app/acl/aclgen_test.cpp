/*
 * Tests the permission generator. parse_manifest and parse_capability read JSON text and reject
 * inconsistent files with an error naming the fault. resolve combines manifests and capabilities
 * into grant entries per command key, plus scope entries. emit_cpp writes the resolved table as
 * C++ source. The manifest and capability helpers record a failure and return an empty value on
 * error, so a broken fixture still lets the test continue. kNotes is the shared manifest, with
 * four commands, three written permissions and nested sets.
 */
#include "aclgen/resolve.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trovana::aclgen {
namespace {

// On a parse error, records a failure carrying the error text and returns a default Manifest
// rather than dereferencing the empty result.
Manifest manifest(const std::string& text) {
  auto m = parse_manifest(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  return m ? *m : Manifest{};
}

Capability capability(const std::string& text) {
  auto c = parse_capability(text);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c ? *c : Capability{};
}

// The sets refer to permissions generated from commands: "read" yields "allow-read", and
// "delete_all" yields "allow-delete-all", with the underscore turned into a dash. Sets can also
// name other sets, so "nested" reaches "basic" through "everything". "allow-safe-links" only adds
// URL scopes.
const char* kNotes = R"({
  "service": "notes",
  "commands": ["read", "write", "delete_all", "share"],
  "permissions": {
    "allow-safe-links": {"scope": {"allow": [{"url": "https://*"}], "deny": [{"url": "https://evil.example/*"}]}},
    "allow-read-write": {"description": "both", "allow": ["read", "write"]},
    "deny-destructive": {"deny": ["delete_all"]}
  },
  "sets": {
    "basic": ["allow-read", "allow-share"],
    "everything": ["basic", "allow-write", "allow-delete-all"],
    "nested": ["everything", "allow-safe-links"]
  },
  "default": ["basic"]
})";

// Collects the grant keys in the map's iteration order. The expected lists in the tests are
// ascending, so this also checks that grants is ordered by key.
std::vector<std::string> keys(const Resolved& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.grants) out.push_back(k);
  return out;
}

// Each command yields an "allow-" permission that allows only that command and a "deny-"
// permission that denies only it.
TEST(Manifest, GeneratesAllowAndDenyForEveryCommand) {
  Manifest m = manifest(kNotes);
  EXPECT_EQ(m.service, "notes");
  ASSERT_TRUE(m.permissions.contains("allow-delete-all"));
  ASSERT_TRUE(m.permissions.contains("deny-delete-all"));
  EXPECT_EQ(m.permissions.at("allow-delete-all").allow, std::vector<std::string>{"delete_all"});
  EXPECT_TRUE(m.permissions.at("allow-delete-all").deny.empty());
  EXPECT_EQ(m.permissions.at("deny-delete-all").deny, std::vector<std::string>{"delete_all"});
  EXPECT_TRUE(m.permissions.at("deny-delete-all").allow.empty());
  // 4 commands times 2 generated permissions is 8, plus the 3 written in kNotes, gives 11.
  EXPECT_EQ(m.permissions.size(), 4u * 2 + 3);
}

// Each bad manifest must fail with an error that contains error_part. Only a substring is checked,
// so the rest of the wording may change.
TEST(Manifest, RejectsInconsistentFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_part;
  };
  // The rules covered include these: a written permission may not take a name generated from a
  // command. Every command a permission names must be listed. A permission must allow, deny or
  // scope something. Sets must be non-empty and name known permissions. "default" cannot be used
  // as a set name.
  for (const Case& c : std::vector<Case>{
           {"not_json", "{", "parse"},
           {"not_object", "[]", "expected a manifest object"},
           {"no_service", R"({"commands": [], "default": []})", "missing field `service`"},
           {"bad_service", R"({"service": "No Way", "commands": [], "default": []})", "invalid service name"},
           {"no_commands", R"({"service": "s", "default": []})", "missing field `commands`"},
           {"no_default", R"({"service": "s", "commands": ["a"]})", "missing field `default`"},
           {"twice", R"({"service": "s", "commands": ["a", "a"], "default": []})",
            "command `a` listed twice"},
           {"bad_command", R"({"service": "s", "commands": ["Open-It"], "default": []})",
            "invalid command name"},
           {"unknown_field", R"({"service": "s", "commands": [], "default": [], "extra": 1})",
            "unknown field `extra`"},
           {"duplicate_field", R"({"service": "s", "service": "t", "commands": [], "default": []})",
            "duplicate field `service`"},
           {"clash_generated",
            R"({"service": "s", "commands": ["a"], "permissions": {"allow-a": {"allow": ["a"]}},
              "default": []})",
            "defined by its command"},
           {"unknown_allowed", R"({"service": "s", "commands": ["a"], "permissions": {"p": {"allow": ["b"]}},
              "default": []})",
            "allows unknown command `b`"},
           {"unknown_denied", R"({"service": "s", "commands": ["a"], "permissions": {"p": {"deny": ["b"]}},
              "default": []})",
            "denies unknown command `b`"},
           {"empty_permission",
            R"({"service": "s", "commands": ["a"], "permissions": {"p": {}}, "default": []})",
            "allows, denies and scopes nothing"},
           {"scope_not_string", R"({"service": "s", "commands": ["a"],
              "permissions": {"p": {"scope": {"allow": [{"url": 1}]}}}, "default": []})",
            "expected a string"},
           {"set_unknown",
            R"({"service": "s", "commands": ["a"], "sets": {"x": ["allow-b"]}, "default": []})",
            "set `x` names unknown permission `allow-b`"},
           {"set_empty", R"({"service": "s", "commands": ["a"], "sets": {"x": []}, "default": []})",
            "is empty"},
           {"default_unknown", R"({"service": "s", "commands": ["a"], "default": ["allow-b"]})",
            "default names unknown permission `allow-b`"},
           {"named_default", R"({"service": "s", "commands": ["a"], "sets": {"default": ["allow-a"]},
              "default": []})",
            "invalid set name"},
       }) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_NE(m.error().find(c.error_part), std::string::npos) << c.name << ": " << m.error();
  }
}

// A capability must have an identifier, name at least one window, list its permissions as strings
// and be for local pages; "local": false is refused.
TEST(Capability, RejectsInconsistentFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_part;
  };
  for (const Case& c : std::vector<Case>{
           {"no_identifier", R"({"windows": ["main"], "permissions": []})", "missing field `identifier`"},
           {"no_window", R"({"identifier": "c", "permissions": []})", "names no window"},
           {"remote", R"({"identifier": "c", "windows": ["main"], "local": false, "permissions": []})",
            "only capabilities for local pages"},
           {"no_permissions", R"({"identifier": "c", "windows": ["main"]})", "missing field `permissions`"},
           {"permission_not_string", R"({"identifier": "c", "windows": ["main"], "permissions": [{}]})",
            "expected a string"},
       }) {
    auto r = parse_capability(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
}

// "notes:default" expands to the manifest's default list ["basic"], and that expands to allow-read
// and allow-share, so only read and share are granted. The entry keeps the capability's window
// list and local flag, and no scope appears because allow-safe-links is not reached.
TEST(Resolve, DefaultFollowsSets) {
  auto r =
      resolve({manifest(kNotes)},
              {capability(R"({"identifier": "c", "windows": ["main"], "permissions": ["notes:default"]})")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(keys(*r), (std::vector<std::string>{"plugin:notes|read", "plugin:notes|share"}));
  const auto& entries = r->grants.at("plugin:notes|read");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].local);
  EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(r->scopes.empty());
}

// A deny removes a command whatever the listing order. "everything" grants all four commands, and
// deny-write removes write whether it comes before or after. In named_deny, "nested" grants all
// four and deny-destructive removes delete_all. deny_only grants nothing.
TEST(Resolve, DenyWinsOverAllow) {
  struct Case {
    const char* name;
    std::vector<std::string> permissions;
    std::vector<std::string> granted;
  };
  for (const Case& c : std::vector<Case>{
           {"deny_after_allow",
            {"notes:everything", "notes:deny-write"},
            {"plugin:notes|delete_all", "plugin:notes|read", "plugin:notes|share"}},
           {"deny_before_allow",
            {"notes:deny-write", "notes:everything"},
            {"plugin:notes|delete_all", "plugin:notes|read", "plugin:notes|share"}},
           {"named_deny",
            {"notes:nested", "notes:deny-destructive"},
            {"plugin:notes|read", "plugin:notes|share", "plugin:notes|write"}},
           {"deny_only", {"notes:deny-read"}, {}},
           {"allow_read_write", {"notes:allow-read-write"}, {"plugin:notes|read", "plugin:notes|write"}},
       }) {
    Capability cap{.identifier = "c", .windows = {"main"}, .permissions = c.permissions};
    auto r = resolve({manifest(kNotes)}, {cap});
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(keys(*r), c.granted) << c.name;
  }
}

// The deny comes from a capability for window "other", yet it still removes share from "main":
// denials apply to the whole table, not per window.
TEST(Resolve, DenyInOneCapabilityWinsOverAllowInAnother) {
  Capability a{.identifier = "a", .windows = {"main"}, .permissions = {"notes:everything"}};
  Capability b{.identifier = "b", .windows = {"other"}, .permissions = {"notes:deny-share"}};
  auto r = resolve({manifest(kNotes)}, {a, b});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->grants.contains("plugin:notes|share"));
  EXPECT_TRUE(r->grants.contains("plugin:notes|read"));
}

// Each capability that grants a key adds its own entry, in capability order. read comes from a
// directly and from b through its default, so it gets two entries with b's second, carrying b's
// window glob and webview. share comes from b only.
TEST(Resolve, TwoCapabilitiesGiveTwoEntries) {
  Capability a{.identifier = "a", .windows = {"main"}, .permissions = {"notes:allow-read"}};
  Capability b{
      .identifier = "b", .windows = {"tool-*"}, .webviews = {"panel"}, .permissions = {"notes:default"}};
  auto r = resolve({manifest(kNotes)}, {a, b});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->grants.at("plugin:notes|read").size(), 2u);
  EXPECT_EQ(r->grants.at("plugin:notes|read")[1].windows, std::vector<std::string>{"tool-*"});
  EXPECT_EQ(r->grants.at("plugin:notes|read")[1].webviews, std::vector<std::string>{"panel"});
  ASSERT_EQ(r->grants.at("plugin:notes|share").size(), 1u);
}

// "everything" includes no scoped permission, so there are no scopes. "nested" already contains
// allow-safe-links and the capability lists it again, yet its allow and deny patterns appear once
// each, so reaching a permission twice adds its scope once.
TEST(Resolve, ScopesComeFromGrantedPermissionsOnly) {
  Capability without{.identifier = "c", .windows = {"main"}, .permissions = {"notes:everything"}};
  auto r1 = resolve({manifest(kNotes)}, {without});
  ASSERT_TRUE(r1);
  EXPECT_TRUE(r1->scopes.empty());

  Capability with{
      .identifier = "c", .windows = {"main"}, .permissions = {"notes:nested", "notes:allow-safe-links"}};
  auto r2 = resolve({manifest(kNotes)}, {with});
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->scopes, (std::vector<ScopeEntry>{{"notes", true, "url", "https://*"},
                                                 {"notes", false, "url", "https://evil.example/*"}}));
}

// In the cyclic manifest, default names x, x names y and y names x again, so resolving
// "loop:default" must report a cycle instead of recursing forever.
TEST(Resolve, RejectsBadReferences) {
  const char* cyclic = R"({"service": "loop", "commands": ["a"],
    "sets": {"x": ["y"], "y": ["allow-a", "x"]}, "default": ["x"]})";
  struct Case {
    const char* name;
    std::vector<std::string> permissions;
    std::string error_part;
  };
  for (const Case& c : std::vector<Case>{
           {"unknown_service", {"paper:default"}, "unknown service `paper`"},
           {"unknown_permission", {"notes:allow-print"}, "unknown permission `notes:allow-print`"},
           {"no_colon", {"default"}, "not of the form"},
           {"cycle", {"loop:default"}, "cycle"},
       }) {
    Capability cap{.identifier = "c", .windows = {"main"}, .permissions = c.permissions};
    auto r = resolve({manifest(kNotes), manifest(cyclic)}, {cap});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
  // Passing kNotes twice is refused as two manifests for one service, even with no capabilities to
  // resolve.
  auto twice = resolve({manifest(kNotes), manifest(kNotes)}, {});
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("two manifests"), std::string::npos);
  Capability cap{.identifier = "c", .windows = {"main"}, .permissions = {}};
  // The same capability passed twice fails because its identifier is defined twice.
  auto dup = resolve({manifest(kNotes)}, {cap, cap});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("defined twice"), std::string::npos);
}

// Builds a Resolved table by hand, so emit_cpp is tested apart from resolve: two keys inserted out
// of order, one key with two entries and one scope.
TEST(Emit, WritesSortedEntriesAndEscapesLiterals) {
  Resolved r;
  r.grants["plugin:b|x"] = {GrantEntry{true, {"main"}, {}}};
  r.grants["plugin:a|y"] = {GrantEntry{true, {"main"}, {}}, GrantEntry{true, {"w\"\\"}, {"v"}}};
  r.scopes = {{"opener", true, "url", "tel:*"}};
  std::string cpp = emit_cpp(r);
  // kPatterns0 holds {"main"} and is shared by every entry naming that list. The second entry of
  // plugin:a|y gets its own window list, kPatterns1, and webview list, kPatterns2. An empty
  // webview list is written as {}.
  auto a = cpp.find("{\"plugin:a|y\", true, kPatterns0, {}}");
  auto a2 = cpp.find("{\"plugin:a|y\", true, kPatterns1, kPatterns2}");
  auto b = cpp.find("{\"plugin:b|x\", true, kPatterns0, {}}");
  ASSERT_NE(a, std::string::npos) << cpp;
  ASSERT_NE(a2, std::string::npos) << cpp;
  ASSERT_NE(b, std::string::npos) << cpp;
  // Keys are emitted in ascending order, and the entries of one key stay in their given order.
  EXPECT_LT(a, a2);
  EXPECT_LT(a2, b);
  // The window label made of w, a quote and a backslash must come out as a C++ literal with both
  // special characters escaped.
  EXPECT_NE(cpp.find(R"(kPatterns1[] = {"w\"\\"};)"), std::string::npos) << cpp;
  EXPECT_NE(cpp.find(R"({"opener", true, "url", "tel:*"})"), std::string::npos) << cpp;

  // An empty table still compiles: no zero-length arrays.
  std::string empty = emit_cpp(Resolved{});
  // For an empty table, no array may be written with an empty initialiser, and grants is declared
  // as an empty span.
  EXPECT_EQ(empty.find("[] = {\n}"), std::string::npos) << empty;
  EXPECT_NE(empty.find("const std::span<const Grant> grants{};"), std::string::npos) << empty;
}

}  // namespace
}  // namespace trovana::aclgen
