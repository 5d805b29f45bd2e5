#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/crypto.hpp"

namespace trovana::shell::bridge {
namespace {

TEST(CommandKey, EncodesSixteenBytesAsTwentyZ85Characters) {
  // The Z85 reference vector, four times over: 0x86 0x4F 0xD2 0x6F 0xB5 0x59 0xF7 0x5B is "HelloWorld".
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B,
                                0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  auto key = encode_command_key(hello);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, "HelloWorldHelloWorld");
}

TEST(CommandKey, RefusesOtherLengths) {
  for (std::size_t n : {0u, 4u, 12u, 15u, 17u, 20u}) {
    std::vector<std::uint8_t> bytes(n, 1);
    EXPECT_FALSE(encode_command_key(bytes)) << n;
  }
}

TEST(CommandKey, FreshKeysDifferAndUseTheAlphabet) {
  const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto key = make_command_key();
    ASSERT_EQ(key.size(), 20u);
    for (char c : key) EXPECT_NE(alphabet.find(c), std::string::npos) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SplitCall, KeepsTheThreePartsApart) {
  struct Case {
    std::string message;
    bool ok;
    std::string key, command, args;
  };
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
    auto raw = split_call(c.message);
    ASSERT_EQ(raw.has_value(), c.ok) << c.message;
    if (!raw) continue;
    EXPECT_EQ(raw->key, c.key);
    EXPECT_EQ(raw->command_json, c.command);
    EXPECT_EQ(raw->args_json, c.args);
  }
}

TEST(ParseCall, AcceptsWellFormedCalls) {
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
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  std::string deep_object = "{\"a\":" + deep + "}";
  std::string long_command = "\"plugin:app|" + std::string(1 << 20, 'x') + "\"";
  struct Case {
    std::string command, args, expected;
  };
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
    ASSERT_FALSE(call) << c.command.substr(0, 40) << " " << c.args.substr(0, 40);
    EXPECT_NE(call.error().find(c.expected), std::string::npos) << call.error().substr(0, 200);
    EXPECT_LT(call.error().size(), 400u) << "a rejection must not echo a huge input";
  }
}

TEST(ParseCall, CarriesLargeStringArguments) {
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
  EXPECT_EQ(encode_reply(true, Json("1.58.0")), R"({"ok":true,"value":"1.58.0"})");
  EXPECT_EQ(encode_reply(true, Json(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(encode_reply(false, Json("Command x not allowed by ACL")),
            R"({"ok":false,"error":"Command x not allowed by ACL"})");
  // Invalid UTF-8 in an answer is replaced instead of breaking the reply.
  auto r = encode_reply(true, Json(std::string("a\xff"
                                               "b")));
  EXPECT_EQ(r,
            "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(BridgeScript, CarriesTheKeyAndTheHandlerName) {
  auto script = bridge_script("HelloWorldHelloWorld");
  EXPECT_NE(script.find("\"HelloWorldHelloWorld\""), std::string::npos);
  EXPECT_NE(script.find("messageHandlers.trovana"), std::string::npos);
  EXPECT_EQ(script.find("eval("), std::string::npos);
}

TEST(DispatchScript, SerialisesTheEventMessage) {
  auto s = dispatch_script(7, "store://change", 3, Json{{"key", "</script>"}});
  EXPECT_EQ(
      s,
      R"(window.__trovanaDispatch && window.__trovanaDispatch(7, {"event":"store://change","id":3,"payload":{"key":"</script>"}});)");
}

TEST(EventNames, AllowOnlyTheSafeCharacters) {
  for (std::string_view ok : {"a", "store://change", "deep-link://new-url", "A_b-9:c/d"})
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  for (std::string_view bad : {"", "a b", "a.b", "x\"y", "é", "a\nb", "a;b"})
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(EventRegistry, ListensTargetsAndForgets) {
  EventRegistry r;
  auto a = r.listen("main", "ping", 1);
  auto b = r.listen("second", "ping", 2);
  auto c = r.listen("main", "pong", 3);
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
  r.forget_window("main");
  EXPECT_TRUE(r.targets("pong").empty());
  ASSERT_EQ(r.targets("ping").size(), 1u);
  EXPECT_EQ(r.targets("ping")[0].event_id, b);
  (void)c;
}

}  // namespace
}  // namespace trovana::shell::bridge
