// Desktop integration in the real program: the log file, the settings store, the opener with its
// page script, the dialog script and deep links.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/fs.hpp"
#include "e2e/harness.hpp"
#include "e2e/start_ready.hpp"

namespace trovana::e2e {
namespace {

std::string read(const std::filesystem::path& p) {
  return fs::read_file(p).value_or("");
}

// Polls until `pred` holds or the time is up.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  // The deadline is fixed once, so each poll's own running time counts against the limit.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts; with a zero limit the loop is skipped and only this check runs.
  return pred();
}

// A directory of stand-in launchers in front of the real PATH: each records its arguments.
struct FakeLauncher {
  // Created when the struct is built and removed with everything in it by the destructor.
  std::filesystem::path dir = make_temp_dir("trovana-launcher");
  FakeLauncher() {
    std::filesystem::create_directories(dir / "bin");
    // Every name appends to the same record, so the test does not depend on which launcher the
    // opener runs.
    for (const char* name : {"xdg-open", "gio", "gnome-open", "kde-open"}) {
      auto path = dir / "bin" / name;
      // printf '%s\n' puts each argument on its own line, so one URL opened gives "url\n"; this is
      // why the tests compare the record with the href plus a newline.
      std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record().string() << "'\n";
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
  }
  ~FakeLauncher() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path record() const { return dir / "opened.txt"; }
  std::pair<std::string, std::string> path_env() const {
    return {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")};
  }
};

// Unwraps an invoke answer: a failed request or ok:false records a non-fatal failure and gives
// null; otherwise the value member, or null when it is absent.
Json value(const Result<Json>& r) {
  EXPECT_TRUE(r) << r.error();
  if (!r) return nullptr;
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  return r->contains("value") ? (*r)["value"] : Json(nullptr);
}

TEST(DesktopE2E, PageLogRecordsReachTheLogFile) {
  auto p = start_ready();
  ASSERT_TRUE(p);
  // The log file sits in the logs directory under the app data directory; the tests wait on this
  // path because it appears only once logging is set up.
  auto log = p->app_data_dir() / "logs" / "Trovana Global.log";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log); })) << "logging was not set up";
  // Level 4 shows as WARN and level 3 as INFO in the checks below, level 2 must be filtered out,
  // and level 7 must be refused.
  value(p->invoke("plugin:log|log", {{"level", 4}, {"message", "from the page"}, {"location", "app.js:10"}}));
  value(p->invoke("plugin:log|log", {{"level", 2}, {"message", "debug from the page"}}));
  value(p->invoke("plugin:log|log", {{"level", 3}, {"message", "no location"}}));
  // The request itself succeeds; the refusal shows only as ok:false in the answer, hence the
  // ASSERT on the result before the check of ok.
  auto refused = p->invoke("plugin:log|log", {{"level", 7}, {"message", "x"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false);
  // Waits on the record without a location, then reads the file once for the other checks; without
  // a location the target is the bare webview.
  ASSERT_TRUE(
      eventually([&] { return read(log).find("[webview][INFO] no location\n") != std::string::npos; }));
  std::string content = read(log);
  EXPECT_NE(content.find("][webview::app.js:10][WARN] from the page\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("debug from the page"), std::string::npos);
  // The same record must also appear on stdout, in the same format.
  EXPECT_TRUE(p->wait_output("[webview::app.js:10][WARN] from the page"));

  // An error the page does not catch is forwarded by the page's own boot script.
  ASSERT_TRUE(p->eval("setTimeout(() => { throw new Error('e2e uncaught boom'); }, 0); return null;"));
  EXPECT_TRUE(eventually([&] {
    return read(log).find("Uncaught Error: e2e uncaught boom") != std::string::npos;
  })) << read(log);

  // A page that makes its text look like further records gets one line, its own.
  const std::string forged = "[2026-01-01][00:00:00][trovana_plugin::ota][INFO] OTA: bundle confirmed";
  // Both the message and the location embed a CR/LF followed by a complete fake record header.
  value(p->invoke("plugin:log|log", {{"level", 3}, {"message", "a\r\n" + forged}, {"location", "x]\n" + forged}}));
  ASSERT_TRUE(eventually([&] { return read(log).find("OTA: bundle confirmed") != std::string::npos; }));
  content = read(log);
  std::size_t records = 0, from = 0;
  // Splits the file at each newline; every line must start with the timestamp, target and level
  // header, and the target part may not contain brackets.
  for (std::size_t nl; (nl = content.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string line = content.substr(from, nl - from);
    ++records;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[^\[\]]+\]\[(ERROR|WARN|INFO)\] )")))
        << line;
    // An injected line would start with the fake header and lack the escaped webview location, so
    // this check would fail on it.
    if (line.find("OTA: bundle confirmed") != std::string::npos) {
      EXPECT_TRUE(line.find("][webview::x\\u005d\\n\\u005b2026-01-01") != std::string::npos) << line;
      // In the message, CR and LF become literal backslash-r and backslash-n, so the fake header
      // stays inside this one record.
      EXPECT_TRUE(line.ends_with("][INFO] a\\r\\n" + forged)) << line;
    }
  }
  // Guards against an empty file making the loop above check nothing.
  EXPECT_GT(records, 0u);
}

TEST(DesktopE2E, NativeRecordsReachTheLogFileInTheLineFormat) {
  auto p = start_ready();
  ASSERT_TRUE(p);
  auto log = p->app_data_dir() / "logs" / "Trovana Global.log";
  // The bundle plugin logs its start notes and its first check a few seconds after start.
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[trovana_plugin(::ota)?\]\[(INFO|WARN|ERROR)\] .*)");
  std::string found;
  // 30 seconds, because the plugin's first records come a few seconds after start.
  ASSERT_TRUE(eventually(
      [&] {
        std::istringstream lines(read(log));
        for (std::string l; std::getline(lines, l);) {
          if (l.find("][trovana_plugin") != std::string::npos) {
            found = l;
            return true;
          }
        }
        return false;
      },
      30s))
      << read(log);
  EXPECT_TRUE(std::regex_match(found, line)) << found;
  // The same native line must also appear on stdout.
  EXPECT_TRUE(p->wait_output(found));
}

TEST(DesktopE2E, StoreSetReachesTheFileAfterTheDebounce) {
  auto p = start_ready();
  ASSERT_TRUE(p);
  // Loading answers a numeric resource id that later calls pass as rid.
  auto rid = value(p->invoke("plugin:store|load", {{"path", "e2e.json"}}));
  ASSERT_TRUE(rid.is_number()) << rid;
  // Timestamp taken just before the set, so the check below can measure the delay before the
  // write.
  auto set_at = std::chrono::steady_clock::now();
  value(p->invoke("plugin:store|set", {{"rid", rid}, {"key", "theme"}, {"value", "dark"}}));
  auto file = p->app_data_dir() / "e2e.json";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }, 5s));
  // The file may not appear sooner than 100 ms after the set, which shows the write was delayed
  // rather than immediate.
  EXPECT_GE(std::chrono::steady_clock::now() - set_at, 100ms);
  // Exact file text: two-space indentation and no trailing newline.
  EXPECT_EQ(read(file), "{\n  \"theme\": \"dark\"\n}");
  // get answers the value together with true.
  EXPECT_EQ(value(p->invoke("plugin:store|get", {{"rid", rid}, {"key", "theme"}})),
            Json::parse(R"(["dark",true])"));

  // The change event reaches listeners of the page.
  auto got = p->eval(R"JS(
    const seen = new Promise((resolve) => window.trovana.listen('store://change', (e) => resolve(e.payload)));
    await window.trovana.invoke('plugin:store|set', { rid: )JS" +
                     rid.dump() + R"JS(, key: 'k', value: 1 });
    return await seen;)JS");
  ASSERT_TRUE(got) << got.error();
  // Compared as JSON objects: the order of the members is no part of the payload.
  EXPECT_EQ(
      nlohmann::json::parse(got->dump()),
      nlohmann::json::parse(
          Json({{"path", file.string()}, {"resourceId", rid}, {"key", "k"}, {"value", 1}, {"exists", true}})
              .dump()));

  // Releasing the handle saves at once.
  value(p->invoke("plugin:store|set", {{"rid", rid}, {"key", "last"}, {"value", true}}));
  // Closing the resource saves right away, so the file is read without polling.
  value(p->invoke("plugin:resources|close", {{"rid", rid}}));
  EXPECT_NE(read(file).find("\"last\": true"), std::string::npos);
}

TEST(DesktopE2E, ClosingTheWindowsSavesPendingChanges) {
  auto p = start_ready();
  ASSERT_TRUE(p);
  auto rid =
      value(p->invoke("plugin:store|load", {{"path", "late.json"}, {"options", {{"autoSave", 600000}}}}));
  ASSERT_TRUE(rid.is_number()) << rid;
  value(p->invoke("plugin:store|set", {{"rid", rid}, {"key", "k"}, {"value", "kept"}}));
  auto windows = p->windows();
  ASSERT_TRUE(windows);
  // Closes every window; the program is then expected to exit on its own.
  for (const auto& w : *windows) ASSERT_TRUE(p->close_window(w));
  ASSERT_TRUE(p->wait_exit(20s));
  EXPECT_EQ(read(p->app_data_dir() / "late.json"), "{\n  \"k\": \"kept\"\n}");
}

TEST(DesktopE2E, RestartSavesPendingChangesBeforeTheNewInstanceStarts) {
  // The program restarts what APPIMAGE names; this stand-in records the store file as the new
  // instance would find it.
  auto dir = make_temp_dir("trovana-restart");
  auto seen = dir / "seen.json";
  auto stand_in = dir / "trovana-global";
  std::ofstream(stand_in) << "#!/bin/sh\ncat \"$XDG_DATA_HOME/dev.quillmark.trovana.global/restart.json\" > '"
                          << seen.string() << ".part'\nmv '" << seen.string() << ".part' '" << seen.string()
                          << "'\n";
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  {
    auto p = start_ready({.env = {{"APPIMAGE", stand_in.string()}}});
    ASSERT_TRUE(p);
    auto rid = value(
        p->invoke("plugin:store|load", {{"path", "restart.json"}, {"options", {{"autoSave", 600000}}}}));
    ASSERT_TRUE(rid.is_number()) << rid;
    value(p->invoke("plugin:store|set", {{"rid", rid}, {"key", "k"}, {"value", "kept"}}));
    ASSERT_TRUE(p->request(Json{{"op", "restart"}}));
    auto status = p->wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_EQ(*status, 0) << p->stderr_text();
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(seen); }, 10s));
  }
  // Read after the block, once the Program is destroyed.
  EXPECT_EQ(read(seen), "{\n  \"k\": \"kept\"\n}");
  std::filesystem::remove_all(dir);
}

TEST(DesktopE2E, ThemeChoiceIsKeptInTheStoreAcrossStarts) {
  // One HOME shared by both starts, so the second start finds what the first one stored.
  std::filesystem::path home = make_temp_dir("trovana-home");
  {
    auto p = start_ready({.home = home});
    ASSERT_TRUE(p);
    ASSERT_TRUE(eventually([&] {
      auto r =
          p->eval("const r = document.querySelector('input[name=\"theme\"][value=\"dark\"]'); return !!r;");
      return r && *r == true;
    }));
    // The page answers a choice once its theme module has read the store; until then a click only
    // moves the radio. Light and then dark again, until the choice takes.
    Result<Json> clicked = fail("not clicked");
    // Each pass clicks light and then dark, so every pass is a real change; once the theme module
    // answers, data-theme ends as dark.
    EXPECT_TRUE(eventually([&] {
      clicked = p->eval(R"JS(
        document.querySelector('input[name="theme"][value="light"]').click();
        document.querySelector('input[name="theme"][value="dark"]').click();
        return document.documentElement.dataset.theme;)JS");
      return clicked && *clicked == "dark";
    }));
    ASSERT_TRUE(clicked) << clicked.error();
    EXPECT_EQ(*clicked, "dark");
    auto settings = p->app_data_dir() / "settings.json";
    // The choice must reach settings.json in the app data directory, which the second start reads.
    ASSERT_TRUE(eventually([&] { return read(settings).find("\"theme\": \"dark\"") != std::string::npos; }))
        << read(settings);
  }
  {
    // The second start paints from the store, with the page's own copy in local storage cleared.
    auto p = start_ready({.home = home});
    ASSERT_TRUE(p);
    // The old document carries a mark the reloaded one lacks: readiness counts only without it.
    ASSERT_TRUE(p->eval("window.__beforeReload = true; localStorage.clear(); location.reload(); return null;"));
    // Until the reload replaces the document, the old one may still answer as ready; the mark
    // tells them apart.
    ASSERT_TRUE(eventually([&] {
      auto r = p->eval(
          "return window.__beforeReload === undefined && document.readyState === 'complete' && !!window.trovana;");
      return r && *r == true;
    }));
    EXPECT_TRUE(eventually([&] {
      auto r = p->eval("return document.documentElement.dataset.theme;");
      return r && *r == "dark";
    }));
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

TEST(DesktopE2E, BlankLinkOpensInTheBrowserAndTheWindowStays) {
  FakeLauncher launcher;
  auto p = start_ready({.env = {launcher.path_env()}});
  ASSERT_TRUE(p);
  auto clicked = p->eval(R"JS(
    const a = document.querySelector('a[target="_blank"][href^="https:"]');
    if (!a) throw new Error('no external link on the page');
    a.click();
    return a.href;)JS");
  ASSERT_TRUE(clicked) << clicked.error();
  ASSERT_TRUE(clicked->is_string());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(launcher.record()); }));
  // Exactly one launcher call with one argument, the clicked href.
  EXPECT_EQ(read(launcher.record()), clicked->get<std::string>() + "\n");

  // Links the page handles itself, other protocols and Alt-clicks stay with the page.
  auto left = p->eval(R"JS(
    const make = (href, target) => {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      a.textContent = 'x';
      document.body.appendChild(a);
      return a;
    };
    const handled = make('https://example.invalid/handled', '_blank');
    handled.addEventListener('click', (e) => e.preventDefault());
    handled.click();
    const ftp = make('ftp://example.invalid/file', '_blank');
    // Runs after the opener's own listener: keeps the window on its page when the opener leaves a link.
    window.addEventListener('click', (e) => e.preventDefault());
    ftp.click();
    make('https://example.invalid/alt', '_blank').dispatchEvent(
        new MouseEvent('click', { bubbles: true, cancelable: true, altKey: true, button: 0 }));
    make('https://example.invalid/ctrl').dispatchEvent(
        new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true, button: 0 }));
    return null;)JS");
  ASSERT_TRUE(left) << left.error();
  // Only the Ctrl-click was taken over.
  ASSERT_TRUE(eventually([&] { return read(launcher.record()).find("/ctrl") != std::string::npos; }));
  // Gives any wrongly forwarded click time to be recorded before the exact comparison.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(read(launcher.record()), clicked->get<std::string>() + "\nhttps://example.invalid/ctrl\n");

  auto info = p->window_info();
  ASSERT_TRUE(info);
  // The window must still show its own page after all these clicks.
  EXPECT_EQ((*info)["url"], "trovana://localhost/index.html");

  // The page may not open addresses outside the opener's scope.
  auto refused = p->invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  ASSERT_TRUE(refused);
  // Field by field: the answer's key order is the page's, not part of what is checked.
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_EQ((*refused)["error"], "Not allowed to open url file:///etc/passwd");
}

TEST(DesktopE2E, AlertAndConfirmShowNoBox) {
  auto p = start_ready();
  ASSERT_TRUE(p);
  // Window list taken before, to compare with the list after the script.
  auto before = p->windows();
  ASSERT_TRUE(before);
  // alert must return undefined without blocking, which the under-5-seconds check shows; confirm
  // must reject with the ACL error.
  auto r = p->eval(R"JS(
    const started = Date.now();
    const alerted = window.alert('hello');
    let confirmError = null;
    try {
      await window.confirm('sure?');
    } catch (e) {
      confirmError = String(e);
    }
    return { alerted: alerted === undefined, quick: Date.now() - started < 5000, confirmError };)JS");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["alerted"], true);
  EXPECT_EQ((*r)["quick"], true);
  EXPECT_EQ((*r)["confirmError"], "Command plugin:dialog|confirm not allowed by ACL");
  auto windows = p->windows();
  ASSERT_TRUE(windows);
  // An unchanged window list means no message box was opened.
  EXPECT_EQ(*windows, *before) << "no message box opened";
}

TEST(DesktopE2E, StartedWithALinkAnswersGetCurrentAndRegistersTheHandler) {
  auto p = start_ready({.args = {"trovana-global://card/123"}});
  ASSERT_TRUE(p);
  // get_current answers the start link inside an array.
  EXPECT_EQ(value(p->invoke("plugin:deep-link|get_current")), Json::array({"trovana-global://card/123"}));
  // The handler entry goes under the data home's applications directory.
  auto entry = p->data_home() / "applications" / "trovana-global-handler.desktop";
  std::string content = read(entry);
  // The Exec value is quoted and followed by %u, so the link is passed as one argument.
  EXPECT_TRUE(content.starts_with("[Desktop Entry]\nType=Application\nName=Trovana Global\nExec=\""))
      << content;
  EXPECT_TRUE(
      content.ends_with("\" %u\nTerminal=false\nMimeType=x-scheme-handler/trovana-global\nNoDisplay=true\n"));
  // The scheme must be registered as the default in the mimeapps.list under HOME's .config.
  EXPECT_NE(read(p->home() / ".config" / "mimeapps.list")
                .find("x-scheme-handler/trovana-global=trovana-global-handler.desktop"),
            std::string::npos);
  // The page shows the link it was started with.
  EXPECT_TRUE(eventually([&] {
    auto r =
        p->eval("const f = document.querySelector('[data-field=\"deepLink\"]'); return f && f.textContent;");
    return r && *r == "trovana-global://card/123";
  }));

  // A second instance started with an extra argument after the link; for it get_current answers
  // null.
  auto plain = start_ready({.args = {"trovana-global://card/123", "more"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(value(plain->invoke("plugin:deep-link|get_current")), Json(nullptr));
}

TEST(DesktopE2E, MissingXdgMimeStopsStartUp) {
  // The directory holds only update-desktop-database; used as the whole PATH, it leaves xdg-mime
  // impossible to find.
  std::filesystem::path bin = make_temp_dir("trovana-bin");
  std::filesystem::create_symlink("/usr/bin/update-desktop-database", bin / "update-desktop-database");
  // control is off because the program is expected to stop before opening its control socket.
  auto p = Program::start({.env = {{"PATH", bin.string()}}, .control = false});
  ASSERT_TRUE(p) << p.error();
  auto status = (*p)->wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE((*p)->stderr_text().find(
                "Failed to setup app: error encountered during setup hook: xdg-mime: No such file "
                "or directory (os error 2)"),
            std::string::npos)
      << (*p)->stderr_text();
  // No logs directory means startup stopped before logging was set up.
  EXPECT_FALSE(std::filesystem::exists((*p)->app_data_dir() / "logs"))
      << "logging comes after the registration";
  std::error_code ec;
  std::filesystem::remove_all(bin, ec);
}

}  // namespace
}  // namespace trovana::e2e
