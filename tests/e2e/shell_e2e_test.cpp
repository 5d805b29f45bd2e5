// The program as a user starts it: window, app scheme, command bridge and permission check.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "e2e/harness.hpp"
#include "e2e/start_ready.hpp"

namespace trovana::e2e {
namespace {

// Equal as JSON values, whatever order the members come in.
::testing::AssertionResult same_json(const Json& a, const Json& b) {
  // Both sides go through text into plain nlohmann::json, whose objects keep their members sorted,
  // so member order in either value cannot change the result.
  if (nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()))
    return ::testing::AssertionSuccess();
  // The failure message prints both values as dumped, in the order their members were held.
  return ::testing::AssertionFailure() << a.dump() << " != " << b.dump();
}

// One program for the read-only checks; started once for the whole suite.
class ShellE2E : public ::testing::Test {
 protected:
  // start_ready returns null after it has already recorded a failure, so program_ stays null and
  // every test in the suite is skipped. Every test shares the one process, and whatever state one
  // test leaves behind is seen by the tests that follow.
  static void SetUpTestSuite() { program_ = start_ready().release(); }
  // Destroying the Program here ends the shared process once all the suite's tests have run; the
  // pointer is reset so a later SetUp cannot reach freed memory.
  static void TearDownTestSuite() {
    delete program_;
    program_ = nullptr;
  }
  // Skipping rather than failing each test: the start failure was already recorded once, inside
  // start_ready.
  void SetUp() override {
    if (!program_) GTEST_SKIP() << "the program did not start";
  }
  static Program& p() { return *program_; }
  // A failed request is recorded with its error text, and an empty Json stands in for the answer
  // so the test runs on; checks on its members then fail one by one instead of the test stopping
  // at the first.
  static Json ok(const Result<Json>& r) {
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  static inline Program* program_ = nullptr;
};

TEST_F(ShellE2E, MainWindowFollowsTheConfiguration) {
  auto info = ok(p().window_info("main"));
  EXPECT_EQ(info["title"], "Trovana");
  EXPECT_EQ(info["width"], 1280);
  EXPECT_EQ(info["height"], 840);
  EXPECT_EQ(info["resizable"], true);
  EXPECT_EQ(info["url"], "trovana://localhost/index.html");
  EXPECT_EQ(info["icon"], Json::array({32, 32}));
  // Centred on its monitor (no window manager runs under Xvfb, so there are no decorations).
  int mw = info["monitorWidth"], mh = info["monitorHeight"];
  // Example: on a 1920x1080 monitor the expected origin is x = (1920 - 1280) / 2 = 320 and y =
  // (1080 - 840) / 2 = 120; the tolerance of 2 absorbs rounding in the placement.
  EXPECT_NEAR(info["x"].get<int>(), (mw - 1280) / 2, 2);
  EXPECT_NEAR(info["y"].get<int>(), (mh - 840) / 2, 2);
}

TEST_F(ShellE2E, StartPageRanItsInlineScriptsUnderTheServedPolicy) {
  // Each of the page's inline scripts leaves a mark; the module that mounts the page ran after them.
  auto marks = ok(p().eval(R"(
      const root = document.documentElement;
      return {
        theme: root.dataset.theme,
        lang: root.lang,
        locale: window.__trovanaLocale,
        appHeight: root.style.getPropertyValue('--app-height'),
        analytics: typeof (window.trovanaAnalytics && window.trovanaAnalytics.track),
        mountedEvent: (window.trovanaAnalytics.queue || []).some(e => e.name === 'app_mounted'),
        mounted: window.__trovanaMounted === true,
      };)"));
  EXPECT_EQ(marks["theme"], "light");
  EXPECT_EQ(marks["lang"], "en");
  EXPECT_EQ(marks["locale"], "en-GB");
  // The custom property holds the window's inner height as the page measured it, matching the
  // configured 840.
  EXPECT_EQ(marks["appHeight"], "840px");
  EXPECT_EQ(marks["analytics"], "function");
  EXPECT_EQ(marks["mountedEvent"], true);
  EXPECT_EQ(marks["mounted"], true);
  // Services' page scripts run in the app's pages, after the bridge they call.
  EXPECT_EQ(ok(p().eval("return window.__trovanaDialogInstalled === true;")), true);
  // Every inline script is admitted by its hash in the policy the page was served with.
  auto policy = ok(p().eval(R"(
      const res = await fetch('/index.html');
      const csp = res.headers.get('Content-Security-Policy') || '';
      const scriptSrc = (csp.split(';').map(d => d.trim()).find(d => d.startsWith('script-src ')) || '');
      const inline = [...document.querySelectorAll('script')].filter(s => !s.src);
      const hashes = [];
      for (const s of inline) {
        const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(s.textContent));
        hashes.push("'sha256-" + btoa(String.fromCharCode(...new Uint8Array(digest))) + "'");
      }
      return {type: res.headers.get('Content-Type'), inline: inline.length,
              admitted: hashes.filter(h => scriptSrc.split(' ').includes(h)).length,
              startsWith: scriptSrc.split(' ').slice(0, 3)};)"));
  // The page is fetched again from its own origin, so these headers are the ones the app scheme
  // serves for index.html.
  EXPECT_EQ(policy["type"], "text/html");
  EXPECT_EQ(policy["inline"], 6);
  // admitted counts inline scripts whose SHA-256 appears as a source in script-src; equal to
  // inline, it means no inline script relies on anything but its hash.
  EXPECT_EQ(policy["admitted"], 6);
  // Element 0 of the split directive is the word script-src itself, so elements 1 and 2 are the
  // first two sources the policy lists.
  EXPECT_EQ(policy["startsWith"][1], "'self'");
  EXPECT_EQ(policy["startsWith"][2], "'wasm-unsafe-eval'");
}

TEST_F(ShellE2E, AppSchemeAnswersThroughTheFallbackChain) {
  struct Case {
    std::string path;
    std::string type;
    std::string marker;  // text the body must contain
    // Whether the answer must carry a Content-Security-Policy header: HTML pages do, the
    // plain-text and JSON files do not.
    bool policy;
  };
  // A missing chunk, a deep link with query and fragment, and the root all end at the same
  // boot-failure page with status 200; fetch drops the fragment before the request is sent.
  const Case cases[] = {
      {"/offline", "text/html", "offline", true},
      {"/assets/no-such-chunk-1234.js", "text/html", "boot-failure", true},
      {"/collection/123?tab=2#top", "text/html", "boot-failure", true},
      {"/", "text/html", "boot-failure", true},
      {"/robots.txt", "text/plain", "User-agent", false},
      {"/trovana-bundle.json", "application/json", "bundleVersion", false},
  };
  for (const auto& c : cases) {
    // Json(path).dump() yields a quoted JavaScript string literal for the single {} placeholder;
    // the doubled braces are fmt escapes for the object literal's own braces.
    auto r = ok(p().eval(fmt::format(R"(
        const res = await fetch({});
        const body = await res.text();
        return {{status: res.status, type: res.headers.get('Content-Type'),
                 csp: res.headers.has('Content-Security-Policy'), body}};)",
                                     Json(c.path).dump())));
    EXPECT_EQ(r["status"], 200) << c.path;
    EXPECT_EQ(r["type"], c.type) << c.path;
    EXPECT_EQ(r["csp"], c.policy) << c.path;
    EXPECT_NE(r["body"].get<std::string>().find(c.marker), std::string::npos) << c.path;
  }
}

TEST_F(ShellE2E, GrantedCoreCommandsAnswer) {
  struct Case {
    std::string command;
    Json expected;
  };
  const Case cases[] = {
      {"plugin:app|version", "1.58.0"},
      {"plugin:app|name", "Trovana Global"},
      {"plugin:app|identifier", "dev.quillmark.trovana.global"},
      {"plugin:app|bundle_type", "appimage"},
      {"plugin:app|supports_multiple_windows", true},
      {"plugin:window|title", "Trovana"},
      {"plugin:window|is_resizable", true},
      {"plugin:window|is_fullscreen", false},
      {"plugin:window|is_decorated", true},
      {"plugin:window|is_closable", true},
      {"plugin:window|theme", "light"},
      {"plugin:window|scale_factor", 1.0},
      {"plugin:window|inner_size", Json{{"width", 1280}, {"height", 840}}},
      {"plugin:webview|webview_size", Json{{"width", 1280}, {"height", 840}}},
      {"plugin:webview|webview_position", Json{{"x", 0}, {"y", 0}}},
      {"plugin:path|basename", "c.txt"},
  };
  for (const auto& c : cases) {
    // The same arguments go to every command; the path is what plugin:path|basename reduces to
    // c.txt. A granted command answers {ok: true, value}.
    auto r = ok(p().invoke(c.command, Json{{"path", "/a/b/c.txt"}}));
    EXPECT_EQ(r["ok"], true) << c.command << ": " << r.dump();
    // same_json lets size and position objects match whatever member order the bridge sends.
    EXPECT_TRUE(same_json(r["value"], c.expected)) << c.command;
  }
  auto labels = ok(p().invoke("plugin:window|get_all_windows"));
  // An exact array comparison, so the labels must come in this order and no other window may be
  // open.
  EXPECT_EQ(labels["value"], Json::array({"main", "second"}));
  auto monitor = ok(p().invoke("plugin:window|primary_monitor"));
  EXPECT_TRUE(same_json(monitor["value"]["size"], Json{{"width", 1920}, {"height", 1080}}));
  auto shell = ok(p().invoke("plugin:app|shell_version"));
  // Only a prefix is checked: the shell's version text starts with the app version but may carry
  // more after it.
  EXPECT_TRUE(shell["value"].get<std::string>().starts_with("1.58.0")) << shell.dump();
}

TEST_F(ShellE2E, RefusalsCarryThePermissionTexts) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // An unknown plugin gets the same ACL refusal as a known but ungranted command, so the answer
  // does not reveal which commands exist.
  const Case cases[] = {
      {"plugin:window|set_title",
       {{"value", "hijacked"}},
       "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:window|close", Json::object(), "Command plugin:window|close not allowed by ACL"},
      {"plugin:dialog|message", {{"message", "hello"}}, "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:dialog|confirm", {{"message", "sure?"}}, "Command plugin:dialog|confirm not allowed by ACL"},
      {"plugin:updater|check", Json::object(), "Command plugin:updater|check not allowed by ACL"},
      {"plugin:nosuch|thing", Json::object(), "Command plugin:nosuch|thing not allowed by ACL"},
  };
  for (const auto& c : cases) {
    // A refusal is still a successful request to the harness: the page's answer arrives, carrying
    // ok false and the error text, which is why ok() is used here.
    auto r = ok(p().invoke(c.command, c.args));
    EXPECT_EQ(r["ok"], false) << c.command;
    EXPECT_EQ(r["error"], c.error) << c.command;
  }
  // The title is unchanged, so the refused set_title had no effect as well as being answered with
  // an error.
  auto title = ok(p().window_info("main"))["title"];
  EXPECT_EQ(title, "Trovana");
}

TEST_F(ShellE2E, AlertShowsNoBoxAndConfirmIsRefused) {
  // alert returns undefined at once; confirm rejects with the refusal text, which catch stores in
  // place of an answer. The half-second pause gives any dialog window time to appear before the
  // windows are listed.
  auto r = ok(p().eval(R"(
      const alerted = window.alert('hello from the page');
      let confirmed;
      try { confirmed = 'answered ' + await window.confirm('Sure?'); } catch (e) { confirmed = e; }
      await new Promise(r => setTimeout(r, 500));
      return {alerted: alerted === undefined, confirmed};)"));
  EXPECT_EQ(r["alerted"], true);
  EXPECT_EQ(r["confirmed"], "Command plugin:dialog|confirm not allowed by ACL");
  // The toplevels request lists window titles; sorting removes any dependence on stacking order,
  // and exactly two titles means neither call opened a dialog window.
  auto toplevels = ok(p().request(Json{{"op", "toplevels"}}));
  ASSERT_TRUE(toplevels.is_array());
  std::vector<std::string> titles = toplevels.get<std::vector<std::string>>();
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Trovana", "Trovana (second)"}));
}

TEST_F(ShellE2E, MenusAreBuiltShownAndReportActivation) {
  auto built = ok(p().eval(R"(
      const inv = window.trovana.invoke;
      const [menu] = await inv('plugin:menu|new', {kind: 'Menu', options: {id: 'ctx', items: [
          {id: 'open', text: 'Open card'}, {item: 'Separator'}, {id: 'fav', text: 'Favourite', checked: false}]}});
      const [extra] = await inv('plugin:menu|new', {kind: 'MenuItem', options: {id: 'share', text: 'Share'}});
      await inv('plugin:menu|append', {rid: menu, kind: 'Menu', items: [[extra, 'MenuItem']]});
      const items = await inv('plugin:menu|items', {rid: menu, kind: 'Menu'});
      const fav = (await inv('plugin:menu|get', {rid: menu, kind: 'Menu', id: 'fav'}))[0];
      await inv('plugin:menu|set_checked', {rid: fav, kind: 'Check', checked: true});
      await inv('plugin:menu|set_text', {rid: extra, kind: 'MenuItem', text: 'Share card'});
      let self = null;
      try { await inv('plugin:menu|append', {rid: menu, kind: 'Menu', items: [[menu, 'Menu']]}); } catch (e) { self = e; }
      let icon = null;
      try { await inv('plugin:menu|set_icon', {rid: extra, kind: 'MenuItem'}); } catch (e) { icon = e; }
      window.__menuEvents = [];
      await window.trovana.listen('menu://activated', e => window.__menuEvents.push(e.payload.id));
      await inv('plugin:menu|popup', {rid: menu, kind: 'Menu', at: {x: 100, y: 100}});
      return {ids: items.map(i => i[1]), kinds: items.map(i => i[2]),
              checked: await inv('plugin:menu|is_checked', {rid: fav, kind: 'Check'}),
              text: await inv('plugin:menu|text', {rid: extra, kind: 'MenuItem'}), self, icon};)"));
  // The separator's id is chosen by the shell, so the expectation copies it from the answer and
  // only its kind, Predefined, is checked.
  EXPECT_EQ(built["ids"], Json::array({"open", built["ids"][1], "fav", "share"}));
  EXPECT_EQ(built["kinds"], Json::array({"MenuItem", "Predefined", "Check", "MenuItem"}));
  EXPECT_EQ(built["checked"], true);
  EXPECT_EQ(built["text"], "Share card");
  // Appending a menu to itself is rejected with this text rather than building a cycle; set_icon
  // is answered with an explicit not-supported message.
  EXPECT_EQ(built["self"], "a menu cannot contain itself");
  EXPECT_EQ(built["icon"], "menu|set_icon is not supported: menu items carry no icons on Linux");
  // The menu is on screen with the texts set from the page; choosing an item reaches the page.
  auto activated = p().request(Json{{"op", "menu_activate"}, {"text", "Share card"}});
  ASSERT_TRUE(activated) << activated.error();
  // Activation arrives asynchronously: up to 50 polls of 20 ms, one second in all, for the
  // listener to record the item id.
  auto events = ok(p().eval(R"(
      for (let i = 0; i < 50 && window.__menuEvents.length === 0; i++) await new Promise(r => setTimeout(r, 20));
      return window.__menuEvents;)"));
  EXPECT_EQ(events, Json::array({"share"}));
}

TEST_F(ShellE2E, SecondWindowIsRefused) {
  // Waiting for the second window's page first ensures that each refusal comes from the ACL and
  // not from a page that is still loading.
  ASSERT_TRUE(p().wait_ready("second"));
  for (std::string command : {"plugin:app|version", "plugin:window|title", "plugin:event|listen"}) {
    // The arguments satisfy event|listen's fields, so the refusal cannot stem from missing
    // arguments; plugin:app|version, granted to main, is refused here too.
    auto r = ok(p().invoke(command, Json{{"event", "x"}, {"handler", 1}}, "second"));
    EXPECT_EQ(r["ok"], false) << command;
    EXPECT_EQ(r["error"], "Command " + command + " not allowed by ACL");
  }
}

TEST_F(ShellE2E, BadInputIsRejectedAndTheLoopKeepsRunning) {
  struct Case {
    std::string name;
    std::string body;  // an expression giving the call's promise
    std::string error;
  };
  const Case cases[] = {
      {"arguments not an object", "window.trovana.invoke('plugin:app|version', 5)", "expected an object"},
      {"arguments an array", "window.trovana.invoke('plugin:app|version', [1])", "expected an object"},
      {"missing argument", "window.trovana.invoke('plugin:event|listen', {handler: 1})",
       "missing field `event`"},
      {"wrong argument type", "window.trovana.invoke('plugin:event|listen', {event: 5, handler: 1})",
       "expected a string"},
      {"bad event name", "window.trovana.invoke('plugin:event|emit', {event: 'a b'})", "invalid event name"},
      {"negative handle", "window.trovana.invoke('plugin:resources|close', {rid: -1})", "rid:"},
      {"unknown handle", "window.trovana.invoke('plugin:resources|close', {rid: 4242})",
       "resource id 4242 is invalid"},
      {"1 MB command", "window.trovana.invoke('plugin:app|' + 'x'.repeat(1 << 20))", "longer than 256 bytes"},
      {"deep nesting",
       "(() => { let v = []; for (let i = 0; i < 10000; i++) v = [v]; return "
       "window.trovana.invoke('plugin:app|version', {v}); })()",
       "invalid arguments"},
      {"not a plugin command", "window.trovana.invoke('version')", "not allowed by ACL"},
  };
  for (const auto& c : cases) {
    // Every outcome becomes a string: a resolved call yields 'answered' and a rejection its text,
    // which keeps the is_string check and get valid in both cases.
    auto r = ok(p().eval("try { await " + c.body + "; return 'answered'; } catch (e) { return String(e); }"));
    ASSERT_TRUE(r.is_string()) << c.name;
    // The message is cut to 300 characters so that a failure does not print a megabyte of output.
    EXPECT_NE(r.get<std::string>().find(c.error), std::string::npos)
        << c.name << ": " << r.get<std::string>().substr(0, 300);
  }
  // A 1 MB payload is carried whole.
  auto echoed = ok(p().eval(R"(
      const big = 'y'.repeat(1 << 20);
      let got = null;
      const un = await window.trovana.listen('big-payload', e => { got = e.payload; });
      await window.trovana.invoke('plugin:event|emit', {event: 'big-payload', payload: big});
      for (let i = 0; i < 100 && got === null; i++) await new Promise(r => setTimeout(r, 20));
      await un();
      return got === null ? -1 : got.length;)"));
  // 1 << 20 = 1,048,576: the payload's full length, so nothing was cut on the way back.
  EXPECT_EQ(echoed, 1 << 20);
  // A plain call from outside still answers after all the rejected input, so the loop survived it.
  auto after = ok(p().invoke("plugin:app|version"));
  EXPECT_EQ(after["value"], "1.58.0");
}

TEST_F(ShellE2E, EventsReachListenersUntilUnlisten) {
  // Four emits reach the listener in different ways: a broadcast with n=1, emit_to main with n=2,
  // emit_to the second window with n=3, and a broadcast after unlisten with n=4. Only n=1 and n=2
  // must arrive.
  auto r = ok(p().eval(R"(
      const seen = [];
      const un = await window.trovana.listen('test://ping', e => seen.push(e));
      await window.trovana.invoke('plugin:event|emit', {event: 'test://ping', payload: {n: 1}});
      await window.trovana.invoke('plugin:event|emit_to', {target: 'main', event: 'test://ping', payload: {n: 2}});
      await window.trovana.invoke('plugin:event|emit_to', {target: {kind: 'WebviewWindow', label: 'second'}, event: 'test://ping', payload: {n: 3}});
      await new Promise(r => setTimeout(r, 300));
      await un();
      await window.trovana.invoke('plugin:event|emit', {event: 'test://ping', payload: {n: 4}});
      await new Promise(r => setTimeout(r, 300));
      return seen;)"));
  ASSERT_TRUE(r.is_array()) << r.dump();
  ASSERT_EQ(r.size(), 2u) << r.dump();
  EXPECT_EQ(r[0]["event"], "test://ping");
  EXPECT_TRUE(same_json(r[0]["payload"], Json{{"n", 1}}));
  EXPECT_TRUE(same_json(r[1]["payload"], Json{{"n", 2}}));
  // Both deliveries carry the same id, since a single listener received them.
  EXPECT_EQ(r[0]["id"], r[1]["id"]);
}

TEST_F(ShellE2E, EventsReachTheFrameThatListened) {
  // Two fresh frames of the app's origin number their handlers from 1 alike; each must get its own
  // event, and the main frame only its own.
  auto r = ok(p().eval(R"(
      const frames = [];
      for (const name of ['a', 'b']) {
        const f = document.createElement('iframe');
        f.src = '/offline.html?frame=' + name;
        const loaded = new Promise(r => f.addEventListener('load', r, {once: true}));
        document.body.appendChild(f);
        await loaded;
        frames.push(f);
      }
      const got = {a: [], b: [], top: []};
      const unA = await frames[0].contentWindow.trovana.listen('test://frame-a', e => got.a.push(e.payload));
      const unB = await frames[1].contentWindow.trovana.listen('test://frame-b', e => got.b.push(e.payload));
      const unTop = await window.trovana.listen('test://frame-top', e => got.top.push(e.payload));
      await window.trovana.invoke('plugin:event|emit', {event: 'test://frame-a', payload: 'for a'});
      await frames[1].contentWindow.trovana.invoke('plugin:event|emit', {event: 'test://frame-b', payload: 'for b'});
      await window.trovana.invoke('plugin:event|emit_to', {target: 'main', event: 'test://frame-top', payload: 'for top'});
      const until = Date.now() + 5000;
      while ((!got.a.length || !got.b.length || !got.top.length) && Date.now() < until)
        await new Promise(r => setTimeout(r, 50));
      await new Promise(r => setTimeout(r, 300));  // room for a stray second delivery
      await unA();
      await unB();
      await unTop();
      frames.forEach(f => f.remove());
      return got;)"));
  // Exactly one payload per list: each frame got its own event and none of the others'.
  EXPECT_TRUE(same_json(r, Json::parse(R"({"a":["for a"],"b":["for b"],"top":["for top"]})")));
}

TEST_F(ShellE2E, ForgedKeyReachesNoService) {
  // A listener proves whether the forged emit reached the event service.
  auto r = ok(p().eval(R"(
      let fired = false;
      const un = await window.trovana.listen('forged', () => { fired = true; });
      const call = window.webkit.messageHandlers.trovana.postMessage(
          'AAAAAAAAAAAAAAAAAAAA\n"plugin:event|emit"\n{"event":"forged"}');
      const outcome = await Promise.race([
          call.then(v => 'resolved', e => 'rejected: ' + e),
          new Promise(r => setTimeout(() => r('no answer'), 700))]);
      await un();
      return {outcome, fired};)"));
  // A wrong key gets neither a resolve nor a reject within 700 ms, and the listener never fired,
  // so the emit reached no service.
  EXPECT_EQ(r["outcome"], "no answer");
  EXPECT_EQ(r["fired"], false);
  auto key = p().command_key();
  ASSERT_TRUE(key) << key.error();
  // The refusal is logged on stderr with the expected key and the one received.
  EXPECT_TRUE(p().wait_output("expected " + *key + ", received \"AAAAAAAAAAAAAAAAAAAA\"", 5s, true))
      << p().stderr_text();
}

TEST(ShellRun, StaleKeyFromAnEarlierRunReachesNoService) {
  std::string stale;
  {
    auto first = start_ready();
    ASSERT_TRUE(first);
    auto key = first->command_key();
    ASSERT_TRUE(key) << key.error();
    stale = *key;
  }
  auto second = start_ready();
  ASSERT_TRUE(second);
  auto fresh = second->command_key();
  ASSERT_TRUE(fresh);
  ASSERT_NE(*fresh, stale);
  // Twenty characters, the same length as the forged key above, so only the key's value decides
  // the refusal.
  EXPECT_EQ(fresh->size(), 20u);
  // Json(stale).dump() makes the stale key a quoted JavaScript literal that is joined to the rest
  // of the message.
  auto r = second->eval(fmt::format(R"(
      let fired = false;
      const un = await window.trovana.listen('stale', () => {{ fired = true; }});
      const call = window.webkit.messageHandlers.trovana.postMessage({} + '\n"plugin:event|emit"\n{{"event":"stale"}}');
      const outcome = await Promise.race([call.then(() => 'answered', () => 'refused'),
                                          new Promise(r => setTimeout(() => r('no answer'), 700))]);
      await un();
      return {{outcome, fired}};)",
                                    Json(stale).dump()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["outcome"], "no answer");
  EXPECT_EQ((*r)["fired"], false);
  EXPECT_TRUE(second->wait_output("expected " + *fresh + ", received \"" + stale + "\"", 5s, true))
      << second->stderr_text();
}

TEST(ShellRun, PagesFromOtherOriginsAreRemote) {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>remote</title><p>remote page</p>", "text/html");
  });
  // Binding to any free loopback port gives a port number, or a non-positive value when binding
  // failed.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The server thread serves until server.stop below; the program block closes first, so no page
  // request is left outstanding when the server stops.
  std::thread t([&] { server.listen_after_bind(); });
  {
    auto p = start_ready();
    ASSERT_TRUE(p);
    auto key = p->command_key();
    ASSERT_TRUE(key);
    std::string url = fmt::format("http://127.0.0.1:{}/", port);
    ASSERT_TRUE(p->navigate(url));
    bool loaded = false;
    // Up to 100 polls at 100 ms, ten seconds in all, until the remote URL has finished loading.
    for (int i = 0; i < 100 && !loaded; ++i) {
      auto r = p->eval("return location.href + ' ' + document.readyState;");
      loaded = r && *r == url + " complete";
      if (!loaded) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(loaded);
    // The bridge is not injected into other origins, and a call with the right key is still refused.
    auto r = p->eval(fmt::format(R"(
        const call = window.webkit.messageHandlers.trovana.postMessage({} + '\n"plugin:app|version"\n{{}}');
        const answer = await Promise.race([call, new Promise(r => setTimeout(() => r('no answer'), 2000))]);
        return {{bridge: typeof window.trovana, dialog: typeof window.__trovanaDialogInstalled, answer}};)",
                                 Json(*key).dump()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["bridge"], "undefined");
    EXPECT_EQ((*r)["dialog"], "undefined") << "a service's page script reached another origin";
    // From another origin, even the correct key is answered with an ACL refusal as a JSON string,
    // whereas a wrong key on the app origin gets no answer at all.
    EXPECT_EQ((*r)["answer"], R"({"ok":false,"error":"Command plugin:app|version not allowed by ACL"})");
  }
  server.stop();
  t.join();
}

TEST_F(ShellE2E, ScreenshotShowsThePaintedWindow) {
  // Kept in the build directory so that a person can look at it after the run.
  const char* build = std::getenv("TROVANA_BINARY_DIR");
  // Without TROVANA_BINARY_DIR the screenshots go under the current directory.
  auto dir = std::filesystem::path(build ? build : ".") / "e2e-screenshots";
  std::filesystem::create_directories(dir);
  auto png = dir / "shell-main.png";
  // A page that painted is not one flat colour: a flat 1920x1080 screen compresses to a few KiB.
  // The first frames may still be on their way, so a few attempts are allowed.
  std::uintmax_t size = 0;
  // Up to 20 attempts, each stopping early once the file exceeds 20,000 bytes, the least a painted
  // page is expected to compress to.
  for (int attempt = 0; attempt < 20 && size <= 20000u; ++attempt) {
    (void)p().eval("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
    std::this_thread::sleep_for(250ms);
    // The old file is removed first, so file_size reads this attempt's screenshot and never a
    // stale one.
    std::filesystem::remove(png);
    auto shot = p().screenshot(png);
    ASSERT_TRUE(shot) << shot.error();
    size = std::filesystem::file_size(png);
  }
  std::ifstream f(png, std::ios::binary);
  std::string head(8, '\0');
  f.read(head.data(), 8);
  // The eight-byte PNG signature shows that the file is an image and not an error text.
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  EXPECT_GT(size, 20000u);
}

TEST(ShellRun, ClosingTheWindowsEndsTheProgramWithStatusZero) {
  auto p = start_ready();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->close_window("second"));
  // Closing one window must not end the program; only the last window closing does that.
  EXPECT_TRUE(p->running());
  ASSERT_TRUE(p->close_window("main"));
  // The program gets up to 20 seconds to exit, and an empty result means it was still running.
  auto status = p->wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(*status, 0) << p->stderr_text();
}

TEST(ShellRun, RestartStartsTheProgramAgainWithTheSameArguments) {
  // The deep link is passed as a start argument; after the restart, the args request must return
  // it unchanged.
  auto p = start_ready({.args = {"trovana-global://card/42"}});
  ASSERT_TRUE(p);
  auto first_key = p->command_key();
  ASSERT_TRUE(first_key);
  auto restarted = p->request(Json{{"op", "restart"}});
  ASSERT_TRUE(restarted) << restarted.error() << p->stderr_text();
  auto status = p->wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the first instance did not end";
  EXPECT_EQ(*status, 0);
  // The restarted instance is a new process, so the harness connects to its control socket again
  // before waiting for its page.
  auto again = p->reconnect();
  ASSERT_TRUE(again) << again.error() << p->stderr_text();
  ASSERT_TRUE(p->wait_ready()) << p->stderr_text();
  auto args = p->request(Json{{"op", "args"}});
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, Json::array({"trovana-global://card/42"}));
  auto second_key = p->command_key();
  ASSERT_TRUE(second_key);
  // A new process generates a new command key, so no key carries over across a restart.
  EXPECT_NE(*second_key, *first_key);
  auto version = p->invoke("plugin:app|version");
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["value"], "1.58.0");
  // The new instance is not the harness's child; it ends with the process group at teardown.
  ASSERT_TRUE(p->close_window("second"));
  ASSERT_TRUE(p->close_window("main"));
}

TEST(ShellRun, FailingSetupStepStopsTheProgram) {
  // The link scheme cannot be registered when the data directory is a file: the setup step fails
  // and the program stops before it starts the update loop or logging.
  auto home = make_temp_dir();
  { std::ofstream(home / "not-a-directory") << "x"; }
  // The data directory is set to an ordinary file so that the setup step fails.
  auto p =
      Program::start({.env = {{"XDG_DATA_HOME", (home / "not-a-directory").string()}}, .control = false});
  ASSERT_TRUE(p) << p.error();
  auto status = (*p)->wait_exit(30s);
  // The temporary home is removed before the assertions, so it is cleaned up even when one of them
  // fails.
  std::filesystem::remove_all(home);
  ASSERT_TRUE(status.has_value()) << "the program kept running";
  EXPECT_NE(*status, 0);
  auto err = (*p)->stderr_text();
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: "), std::string::npos) << err;
  // No [INFO] line on stdout shows that logging never started.
  EXPECT_EQ((*p)->stdout_text().find("[INFO]"), std::string::npos)
      << "logging started after a failed setup step";
}

TEST(ShellRun, WindowKeepsItsMinimumSize) {
  auto p = start_ready();
  ASSERT_TRUE(p);
  // The window is asked for 100x100, below its minimum size.
  auto r = p->request(Json{{"op", "resize"}, {"window", "main"}, {"width", 100}, {"height", 100}});
  ASSERT_TRUE(r) << r.error();
  Json info;
  // Up to 50 polls of 50 ms for the width to move off 1280; if it never changes, the checks below
  // fail on 1280.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(50ms);
    info = p->window_info().value_or(Json());
    if (info["width"] != 1280) break;
  }
  // The request is clamped to the minimum of 380x640 rather than refused or applied as asked.
  EXPECT_EQ(info["width"], 380);
  EXPECT_EQ(info["height"], 640);
}

// The web inspector of a test build, opened and closed by the page's command: it docks below the
// page, which loses the height it takes.
TEST(ShellRun, DevtoolsCommandOpensAndClosesTheInspector) {
  auto p = start_ready();
  ASSERT_TRUE(p);
  const auto page_height = [&]() -> int {
    // -1 marks a failed or non-numeric answer, so it never counts as either height the loop waits
    // for.
    auto h = p->eval("return window.innerHeight;");
    return h && h->is_number() ? h->get<int>() : -1;
  };
  const int full = page_height();
  ASSERT_GT(full, 0);
  // The same toggle command runs twice: first it opens the inspector, then it closes it.
  for (const char* step : {"open", "close"}) {
    SCOPED_TRACE(step);
    auto answer = p->invoke("plugin:webview|internal_toggle_devtools");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    EXPECT_EQ((*answer)["value"], nullptr) << answer->dump();
    const bool opening = std::string_view(step) == "open";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int now = page_height();
    // Opening waits for a height strictly between 0 and the full height, closing for the full
    // height to return, each for at most 20 seconds.
    while ((opening ? !(now > 0 && now < full) : now != full) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      now = page_height();
    }
    if (opening) {
      EXPECT_GT(now, 0);
      EXPECT_LT(now, full) << "the inspector did not open below the page";
    } else {
      EXPECT_EQ(now, full) << "the inspector stayed open";
    }
  }
}

}  // namespace
}  // namespace trovana::e2e
