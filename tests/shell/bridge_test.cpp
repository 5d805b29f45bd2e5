/*
 * Tests the bridge between a web page and the native shell: command keys, cutting and reading a
 * call, the app origin check, and the text of replies and scripts sent back to the page. A call
 * arrives as one text of key, command JSON and argument JSON, joined by newlines. split_call only
 * cuts that text. parse_call then checks the whole size, reads the command, asks an optional
 * permit and only then reads the arguments. EventRegistry keeps listeners per window and frame,
 * and each listener gets its own event id.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "app/acl/acl.hpp"
#include "common/crypto.hpp"

namespace trovana::shell::bridge {
namespace {

// Z85 turns each 4 bytes into 5 characters, so the 16 bytes here make 4 groups and 20 characters.
TEST(CommandKey, EncodesSixteenBytesAsTwentyZ85Characters) {
  // The Z85 reference vector, four times over: 0x86 0x4F 0xD2 0x6F 0xB5 0x59 0xF7 0x5B is "HelloWorld".
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B,
                                0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  auto key = encode_command_key(hello);
  // The ASSERT stops the test before *key is read when encoding failed, and it prints the reason.
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, "HelloWorldHelloWorld");
}

TEST(CommandKey, RefusesOtherLengths) {
  // Some of these lengths, such as 4, 12 and 20, are multiples of four and still refused: only
  // exactly 16 bytes is accepted.
  for (std::size_t n : {0u, 4u, 12u, 15u, 17u, 20u}) {
    std::vector<std::uint8_t> bytes(n, 1);
    EXPECT_FALSE(encode_command_key(bytes)) << n;
  }
}

TEST(CommandKey, FreshKeysDifferAndUseTheAlphabet) {
  // These are the 85 Z85 characters, and every character of a fresh key must be one of them.
  const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto key = make_command_key();
    ASSERT_EQ(key.size(), 20u);
    for (char c : key) EXPECT_NE(alphabet.find(c), std::string::npos) << key;
    seen.insert(key);
  }
  // Any repeat among the 64 keys would leave fewer entries in the set, so keys must not come from
  // a fixed source.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SplitCall, KeepsTheThreePartsApart) {
  struct Case {
    std::string message;
    bool ok;
    std::string key, command, args;
  };
  // Only the first two newlines separate the parts. "\n\n" still succeeds with three empty parts,
  // while fewer than two newlines fails.
  const Case cases[] = {
      {"KEY\n\"plugin:app|name\"\n{}", true, "KEY", "\"plugin:app|name\"", "{}"},
      {"KEY\n\"c\"\n{\"a\":\"x\\ny\"}", true, "KEY", "\"c\"", "{\"a\":\"x\\ny\"}"},
      // Arguments may hold raw newlines of their own; only the first two separate.
      {"K\n\"c\"\n{\n}", true, "K", "\"c\"", "{\n}"},
      {"\n\n", true, "", "", ""},
      {"", false, "", "", ""},
      {"KEY only", false, "", "", ""},
      {"KEY\n\"c\"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    // The command keeps its quotes and an escaped \n in the arguments stays as written, so no JSON
    // is read at this step.
    auto raw = split_call(c.message);
    ASSERT_EQ(raw.has_value(), c.ok) << c.message;
    // A refused message has no parts to compare.
    if (!raw) continue;
    EXPECT_EQ(raw->key, c.key);
    EXPECT_EQ(raw->command_json, c.command);
    EXPECT_EQ(raw->args_json, c.args);
  }
}

TEST(ParseCall, AcceptsWellFormedCalls) {
  // The command part is a JSON string; parse_call removes its quotes, and the arguments become a
  // JSON value.
  auto call =
      parse_call(RawCall{"k", R"("plugin:store|set")", R"({"rid":1,"key":"a","value":[1,{"b":null}]})"});
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "plugin:store|set");
  EXPECT_EQ(call->args["rid"], 1);
  EXPECT_EQ(call->args["value"][1]["b"], nullptr);
  // No arguments, or null, mean an empty object.
  for (std::string_view args : {"", "null"}) {
    auto c = parse_call(RawCall{"k", R"("plugin:app|name")", args});
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(c->args.is_object() && c->args.empty());
  }
}

TEST(ParseCall, RejectsBadShapesWithClearTexts) {
  // These 10000 balanced arrays are far past the 128-level limit, so the reader must refuse them
  // by depth.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  std::string deep_object = "{\"a\":" + deep + "}";
  // A command of over 1 MiB, well beyond the 256-byte limit for commands.
  std::string long_command = "\"plugin:app|" + std::string(1 << 20, 'x') + "\"";
  struct Case {
    std::string command, args, expected;
  };
  // Each expected text is looked for as a substring, and argument faults name the command they
  // belong to.
  const Case cases[] = {
      {"42", "{}", "invalid command: expected a string"},
      {"\"plugin:app|name", "{}", "invalid command:"},
      {"{\"cmd\":1}", "{}", "invalid command:"},
      {long_command, "{}", "invalid command: longer than 256 bytes"},
      {"\"plugin:app|name\"", "[1,2]", "invalid arguments for plugin:app|name: expected an object"},
      {"\"plugin:app|name\"", "\"text\"", "invalid arguments for plugin:app|name: expected an object"},
      {"\"plugin:app|name\"", "{\"a\":1,\"a\":2}", "duplicate field `a`"},
      {"\"plugin:app|name\"", "{\"a\":1} x", "invalid arguments for plugin:app|name:"},
      {"\"plugin:app|name\"", deep_object, "nested deeper than 128 levels"},
      {"\"plugin:app|name\"", "{\"a\":", "invalid arguments for plugin:app|name:"},
      // The reader quotes what it read last; a long run of blanks must not come back whole.
      {"\"plugin:app|name\"", "[[[[" + std::string(1 << 20, '\n'), "invalid arguments for plugin:app|name:"},
      {"\"plugin:app|" + std::string(200, 'x') + std::string(1 << 16, ' '), "{}", "invalid command:"},
  };
  for (const auto& c : cases) {
    auto call = parse_call(RawCall{"k", c.command, c.args});
    // Only 40 characters of each input are printed, because some inputs are a MiB long.
    ASSERT_FALSE(call) << c.command.substr(0, 40) << " " << c.args.substr(0, 40);
    EXPECT_NE(call.error().find(c.expected), std::string::npos) << call.error().substr(0, 200);
    // A 400-byte bound on the error means a rejection quotes only a short piece of what it read.
    EXPECT_LT(call.error().size(), 400u) << "a rejection must not echo a huge input";
  }
}

// The permit is asked about the command once, after the command is read and before the arguments
// are: a refused call fails with the permit's own text whatever its arguments hold (even ones that
// would not read), and only a permitted call gets to its arguments.
TEST(ParseCall, RefusesWhatIsNotPermittedWhateverItsArguments) {
  std::vector<std::string> asked;
  // The permit records every command it is asked about and allows two; any other gets "refused:
  // <command>".
  Permit permit = [&](std::string_view command) -> Status {
    asked.emplace_back(command);
    if (command == "plugin:app|version" || command == "plugin:store|set") return {};
    return fail("refused: {}", command);
  };
  // Nesting this deep would fail the depth check, but a refused command must never reach it.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  struct Case {
    std::string command, args, expected;
  };
  const Case cases[] = {
      {"\"plugin:updater|check\"", "[1]", "refused: plugin:updater|check"},
      {"\"plugin:updater|check\"", "{\"a\":", "refused: plugin:updater|check"},
      {"\"plugin:opener|open_path\"", deep, "refused: plugin:opener|open_path"},
      {"\"plugin:dialog|message\"", "{\"a\":1,\"a\":2}", "refused: plugin:dialog|message"},
      // A permitted command gets to its arguments, and their faults are named.
      {"\"plugin:app|version\"", "[1]", "invalid arguments for plugin:app|version: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    asked.clear();
    auto call = parse_call(RawCall{"k", c.command, c.args}, permit);
    ASSERT_FALSE(call);
    // The expected text is checked as a prefix, so a refused call's error starts with the permit's
    // text and not with an argument fault.
    EXPECT_EQ(call.error().substr(0, c.expected.size()), c.expected) << call.error().substr(0, 200);
    // The permit is asked exactly once, with the command without its quotes:
    // "\"plugin:updater|check\"" is asked as plugin:updater|check.
    EXPECT_EQ(asked, std::vector<std::string>{c.command.substr(1, c.command.size() - 2)});
  }
  // A command that does not read is refused before the permit is asked.
  asked.clear();
  // An unquoted command is not valid JSON, so it fails before the permit is asked.
  EXPECT_FALSE(parse_call(RawCall{"k", "plugin:store|set", "{}"}, permit));
  EXPECT_TRUE(asked.empty());
  auto granted = parse_call(RawCall{"k", "\"plugin:store|set\"", "{\"rid\":1}"}, permit);
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ(granted->args["rid"], 1);
}

TEST(ParseCall, RefusesCallsOverTheSizeLimitBeforeReadingThem) {
  // The page's whole text: key, newline, command, newline, arguments.
  const std::string key = "k", command = "\"plugin:event|emit\"";
  // The result is exactly n bytes, because {"p":" and "} take 8 of them; for n = 10 it gives
  // {"p":"qq"}.
  auto args_of_size = [](std::size_t n) { return "{\"p\":\"" + std::string(n - 8, 'q') + "\"}"; };
  // Room is the limit minus the key (1 byte), the command (19 bytes) and two newlines, so the
  // message built from at_limit is exactly kMaxMessageBytes long.
  std::size_t room = kMaxMessageBytes - key.size() - command.size() - 2;
  std::string at_limit = args_of_size(room);
  ASSERT_EQ(at_limit.size(), room);
  auto fits = parse_call(RawCall{key, command, at_limit});
  ASSERT_TRUE(fits) << fits.error().substr(0, 200);
  // At the limit nothing is cut: the string keeps its room - 8 bytes.
  EXPECT_EQ(fits->args["p"].get_ref<const std::string&>().size(), room - 8);

  // One byte more makes the message kMaxMessageBytes + 1, and the error states that exact size and
  // the limit.
  std::string over = args_of_size(room + 1);
  auto refused = parse_call(RawCall{key, command, over});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("call too large: {} bytes, the limit is 33554432", kMaxMessageBytes + 1));
  // Refused before anything is read: not even a broken text or a refused command gets further.
  over.back() = '[';
  bool asked = false;
  // This permit only notes that it was asked; a call over the size limit must be refused before
  // any permit is asked.
  auto broken = parse_call(RawCall{key, command, over}, [&](std::string_view) -> Status {
    asked = true;
    return {};
  });
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("call too large")) << broken.error().substr(0, 200);
  EXPECT_FALSE(asked);
}

TEST(ParseCall, CarriesLargeStringArguments) {
  // A 1 MiB string is far below the 32 MiB call limit, so it must pass through whole.
  std::string big(1 << 20, 'q');
  auto call =
      parse_call(RawCall{"k", R"("plugin:event|emit")", "{\"event\":\"x\",\"payload\":\"" + big + "\"}"});
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->args["payload"].get<std::string>().size(), big.size());
}

TEST(AppOrigin, OnlyTheAppSchemeOnLocalhost) {
  struct Case {
    std::string_view url;
    bool local;
  };
  // Only the trovana scheme with the exact host localhost and no port counts. A path, query or
  // fragment may follow, but a lookalike host, a port, another scheme, a nested URL or an
  // uppercase scheme does not.
  const Case cases[] = {
      {"trovana://localhost", true},
      {"trovana://localhost/", true},
      {"trovana://localhost/index.html?x=1#y", true},
      {"trovana://localhost?x", true},
      {"trovana://localhost.evil.example/", false},
      {"trovana://localhost:8080/", false},
      {"trovana://other/", false},
      {"http://localhost/", false},
      {"https://trovana://localhost/", false},
      {"about:blank", false},
      {"", false},
      {"TROVANA://localhost/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_origin(c.url), c.local) << c.url;
}

TEST(EncodeReply, WrapsAnswersAndErrors) {
  // A success puts the answer under "value" and a failure puts the text under "error".
  EXPECT_EQ(encode_reply(true, Json("1.58.0")), R"({"ok":true,"value":"1.58.0"})");
  EXPECT_EQ(encode_reply(true, Json(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(encode_reply(false, Json("Command x not allowed by ACL")),
            R"({"ok":false,"error":"Command x not allowed by ACL"})");
  // Invalid UTF-8 in an answer is replaced instead of breaking the reply.
  auto r = encode_reply(true, Json(std::string("a\xff"
                                               "b")));
  // Byte 0xFF is not UTF-8, so it becomes U+FFFD, the bytes EF BF BD, and the rest of the reply is
  // kept.
  EXPECT_EQ(r,
            "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(BridgeScript, CarriesTheKeyAndTheHandlerName) {
  // The key must appear as a quoted string literal, and the script must post through the trovana
  // message handler.
  auto script = bridge_script("HelloWorldHelloWorld");
  EXPECT_NE(script.find("\"HelloWorldHelloWorld\""), std::string::npos);
  EXPECT_NE(script.find("messageHandlers.trovana"), std::string::npos);
  EXPECT_EQ(script.find("eval("), std::string::npos);
}

TEST(DispatchScript, SerialisesTheFrameAndTheEventMessage) {
  // The arguments are the frame name, the handler number, the event name, the event id and the
  // payload. The call runs only if the page defined window.__trovanaDispatch.
  auto s = dispatch_script("0a1b2c", 7, "store://change", 3, Json{{"key", "</script>"}});
  EXPECT_EQ(
      s,
      R"(window.__trovanaDispatch && window.__trovanaDispatch("0a1b2c", 7, {"event":"store://change","id":3,"payload":{"key":"</script>"}});)");
}

TEST(FrameNames, AllowOnlyShortSafeNames) {
  // 64 characters is the longest name accepted, and 65 is refused.
  const std::string longest(64, 'a'), too_long(65, 'a');
  for (std::string_view ok : {std::string_view(""), std::string_view("0a1b2c3d4e5f60718293a4b5"),
                              std::string_view("A-b_9"), std::string_view(longest)})
    EXPECT_TRUE(is_valid_frame_name(ok)) << ok;
  // Quotes, spaces, parentheses, dots and non-ASCII characters are refused; letters, digits, '-'
  // and '_' pass, and so does the empty name.
  for (std::string_view bad : {std::string_view("a\"b"), std::string_view("a b"), std::string_view("x);alert(1"),
                               std::string_view("a.b"), std::string_view("é"), std::string_view(too_long)})
    EXPECT_FALSE(is_valid_frame_name(bad)) << bad;
}

TEST(EventRegistry, ListenersBelongToTheirFrame) {
  // Every frame numbers its handlers from 1: the same handler number in two frames is two listeners.
  EventRegistry r;
  // listen takes the window, frame, event name and handler number, and it returns an event id; the
  // same handler in another frame gets a different id.
  auto top = r.listen("main", "top", "ping", 1);
  auto inner = r.listen("main", "inner", "ping", 1);
  auto other = r.listen("main", "inner", "pong", 2);
  EXPECT_NE(top, inner);
  // Passing a window limits targets to it, while targets("pong") with no window searches every
  // window.
  auto ping = r.targets("ping", "main");
  ASSERT_EQ(ping.size(), 2u);
  // A set is compared because the test does not fix the order of targets.
  std::set<std::pair<std::string, std::uint32_t>> got;
  for (const auto& t : ping) {
    EXPECT_EQ(t.handler, 1u);
    got.emplace(t.frame, t.event_id);
  }
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::uint32_t>>{{"top", top}, {"inner", inner}}));
  auto pong = r.targets("pong");
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].frame, "inner");
  EXPECT_EQ(pong[0].event_id, other);
}

TEST(EventRegistry, ListensTargetsAndForgets) {
  EventRegistry r;
  auto a = r.listen("main", "", "ping", 1);
  auto b = r.listen("second", "", "ping", 2);
  auto c = r.listen("main", "", "pong", 3);
  EXPECT_NE(a, b);
  EXPECT_EQ(r.targets("ping").size(), 2u);
  auto only_main = r.targets("ping", "main");
  ASSERT_EQ(only_main.size(), 1u);
  EXPECT_EQ(only_main[0].handler, 1u);
  EXPECT_EQ(only_main[0].event_id, a);
  // Unlisten needs the matching event name.
  EXPECT_FALSE(r.unlisten("pong", a));
  EXPECT_TRUE(r.unlisten("ping", a));
  EXPECT_FALSE(r.unlisten("ping", a));
  EXPECT_TRUE(r.targets("ping", "main").empty());
  // forget_window drops every listener of main, the pong one included, so only b in second
  // remains.
  r.forget_window("main");
  EXPECT_TRUE(r.targets("pong").empty());
  ASSERT_EQ(r.targets("ping").size(), 1u);
  EXPECT_EQ(r.targets("ping")[0].event_id, b);
  (void)c;
}

}  // namespace
}  // namespace trovana::shell::bridge
