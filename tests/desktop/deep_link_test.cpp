/*
 * Tests the deep-link pieces one by one: picking a link from the start arguments, reading the
 * schemes from the settings, and the service that reports the start link and sends one event for
 * it. They also cover building and updating the handler's desktop entry, and registering it with
 * the real desktop tools. The helpers validate and desktop_command read each written entry back
 * the way desktop-file-validate and GLib do. This shows that an Exec value comes back as the exact
 * program path. The registration tests need a live DesktopEnvironment, which points HOME and the
 * XDG directories into a temporary directory and restores the caller's values when it is
 * destroyed.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "app/config.hpp"
#include "common/fs.hpp"
#include "desktop/deep_link.hpp"
#include "support/fake_app.hpp"

namespace trovana::desktop {
namespace {

using json::Json;
using trovana::testing::FakeApp;
using trovana::testing::TempDir;

// The one scheme every pick_link case is matched against.
const std::vector<std::string> kSchemes{"trovana-global"};

// Per the cases, a link is picked only when there is exactly one argument and its scheme equals a
// listed one in full: "trovana" and "trovana-globalx" do not match. A blank is percent-encoded,
// and an unparsable URL gives nothing.
TEST(DeepLink, PickTheLinkFromTheArguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {{"trovana-global://card/123"}, "trovana-global://card/123"},
      {{"trovana-global://card/123?from=mail#top"}, "trovana-global://card/123?from=mail#top"},
      {{"trovana-global://card/a%20b"}, "trovana-global://card/a%20b"},
      {{"trovana-global:card/123"}, "trovana-global:card/123"},
      {{"trovana-global://card/123", "--other"}, std::nullopt},
      {{}, std::nullopt},
      {{"trovana://card/123"}, std::nullopt},
      {{"trovana-globalx://card/123"}, std::nullopt},
      {{"https://example.invalid/"}, std::nullopt},
      {{"card/123"}, std::nullopt},
      {{"/home/user/trovana-global://card"}, std::nullopt},
      {{""}, std::nullopt},
      // Like a browser's URL parser, a blank in the path is percent-encoded.
      {{"trovana-global://card/1 2"}, "trovana-global://card/1%202"},
      {{"trovana-global://[bad/"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_link(c.args, kSchemes), c.link) << (c.args.empty() ? "<none>" : c.args[0]);
  }
}

// Per the cases, settings without a desktop section give nullopt with no error, while a desktop
// section with schemes missing or of the wrong type gives an error naming the path of fields.
TEST(DeepLink, SchemesFromTheSettings) {
  struct Case {
    std::string settings;
    std::optional<std::vector<std::string>> schemes;
    std::string error;
  };
  const Case cases[] = {
      {R"({"desktop":{"schemes":["trovana-global"]},"mobile":[{"appLink":false,"scheme":["trovana-global"]}]})",
       std::vector<std::string>{"trovana-global"}, ""},
      {R"({"desktop":{"schemes":["a","b"]}})", std::vector<std::string>{"a", "b"}, ""},
      {R"({"mobile":[]})", std::nullopt, ""},
      {R"({"desktop":{"schemes":"a"}})", std::nullopt,
       "field `desktop`: field `schemes`: invalid type: string \"a\", expected a sequence"},
      {R"({"desktop":{}})", std::nullopt, "field `desktop`: missing field `schemes`"},
  };
  for (const auto& c : cases) {
    // parse_strict's result is dereferenced without a check, so every settings string here must be
    // valid JSON.
    auto r = desktop_schemes(*json::parse_strict(c.settings));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.schemes) << c.settings;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(DeepLink, ServiceKeepsTheStartLink) {
  struct Case {
    std::vector<std::string> args;
    Json current;
  };
  const Case cases[] = {
      {{"trovana-global://card/123"}, Json::array({"trovana-global://card/123"})},
      {{"trovana-global://card/123", "x"}, nullptr},
      {{}, nullptr},
      {{"mailto:a@example.invalid"}, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh TempDir per case, so each FakeApp starts from an empty directory.
    TempDir dir;
    FakeApp app(dir.path(), c.args);
    // The settings come from the built-in app configuration, so the first case passes only while
    // that configuration lists the trovana-global scheme.
    auto settings = parse_deep_link_settings(config::app_config().deep_link_settings);
    ASSERT_TRUE(settings) << settings.error();
    auto service = make_deep_link_service(*settings);
    EXPECT_EQ(service.name, "deep-link");
    ASSERT_TRUE(service.setup(app));
    auto a = trovana::testing::call(app, service, "get_current", Json::object());
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, c.current);
    auto events = app.events();
    if (c.current.is_null()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].event, "deep-link://new-url");
      EXPECT_EQ(events[0].payload, c.current);
    }
  }
}

// If exec_value refuses the program, this records a test failure and builds the entry with an
// empty Exec instead of stopping.
HandlerEntry entry(const std::filesystem::path& dir,
                   const std::string& program = "/opt/Trovana Global.AppImage") {
  auto exec = exec_value(program);
  EXPECT_TRUE(exec) << exec.error();
  return HandlerEntry{dir / "applications", "trovana-global-handler.desktop", "Trovana Global",
                      exec.value_or(""), "x-scheme-handler/trovana-global"};
}

// desktop-file-validate's verdict on a file: its exit status and what it printed.
std::pair<int, std::string> validate(const std::filesystem::path& path) {
  // stderr is merged into the output so that the callers' search for "error" sees every message.
  // pclose returns the wait status, so 0 means the tool ran and exited 0.
  std::string out;
  FILE* p = ::popen(("desktop-file-validate '" + path.string() + "' 2>&1").c_str(), "r");
  if (!p) return {-1, "cannot run desktop-file-validate"};
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {::pclose(p), out};
}

// The program path and arguments the desktop reads back from an entry, as GLib's launcher does:
// the key file's string value, split by the shell's quoting rules, then %% taken as %.
std::vector<std::string> desktop_command(const std::string& content, std::size_t& exec_keys) {
  // The deleter unrefs the key file on every return path.
  std::unique_ptr<GKeyFile, decltype(&g_key_file_unref)> kf(g_key_file_new(), &g_key_file_unref);
  EXPECT_TRUE(g_key_file_load_from_data(kf.get(), content.data(), content.size(), G_KEY_FILE_NONE, nullptr));
  exec_keys = 0;
  gsize n = 0;
  gchar** keys = g_key_file_get_keys(kf.get(), "Desktop Entry", &n, nullptr);
  // Exec keys are counted so that tests can show that a line break in the path produced no second
  // Exec key.
  for (gsize i = 0; i < n; ++i) exec_keys += std::string_view(keys[i]) == "Exec";
  g_strfreev(keys);
  std::vector<std::string> argv;
  gchar* exec = g_key_file_get_string(kf.get(), "Desktop Entry", "Exec", nullptr);
  gchar** parsed = nullptr;
  // g_shell_parse_argv undoes the double quotes and backslashes; if Exec is missing or cannot be
  // parsed, argv stays empty.
  if (exec && g_shell_parse_argv(exec, nullptr, &parsed, nullptr)) {
    for (gchar** a = parsed; *a; ++a) {
      std::string arg(*a);
      // Erasing one character at a match and then stepping one further turns each %% into %. For
      // example, "%%%%" becomes "%%" and not "%": the first pass leaves "%%%" with at=1, the
      // second leaves "%%" with at=2, and no match remains.
      for (std::size_t at = 0; (at = arg.find("%%", at)) != std::string::npos; ++at) arg.erase(at, 1);
      argv.push_back(arg);
    }
    g_strfreev(parsed);
  }
  g_free(exec);
  return argv;
}

TEST(DeepLink, ExecValue) {
  struct Case {
    const char* name;
    std::string path;
    std::string exec;  // the Exec value, or the refusal
    bool ok = true;
  };
  const Case cases[] = {
      {"blank", "/opt/Trovana Global.AppImage", "\"/opt/Trovana Global.AppImage\" %u"},
      {"plain", "/home/me/bin/trovana-global", "\"/home/me/bin/trovana-global\" %u"},
      // Characters the desktop would read as quoting, expansion or field codes.
      {"quoting, expansion, field codes", "/a\"b$c`d\\e%f", R"("/a\\"b\\$c\\`d\\\\e%%f" %u)"},
      // A raw line break would end the Exec line and give the rest of the path a line of its own.
      {"line break", "/tmp/x\nExec=/bin/sh -c evil\n/T.AppImage",
       R"("/tmp/x\nExec=/bin/sh -c evil\n/T.AppImage" %u)"},
      {"tab and carriage return", "/a\tb\rc/T.AppImage", R"("/a\tb\rc/T.AppImage" %u)"},
      {"backslash before n stays two characters", "/a\\n/T.AppImage", R"("/a\\\\n/T.AppImage" %u)"},
      {"non-ASCII", "/home/jürgen/Trovana.AppImage", "\"/home/jürgen/Trovana.AppImage\" %u"},
      {"other control character",
       "/a\x01"
       "b/T.AppImage",
       "cannot register \"/a\\u{1}b/T.AppImage\" as the link handler: a desktop entry cannot hold its "
       "control "
       "characters",
       false},
      {"not UTF-8", "/a\xff/T.AppImage",
       "cannot register \"/a\uFFFD/T.AppImage\" as the link handler: a desktop entry holds only UTF-8 text",
       false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exec = exec_value(c.path);
    // Streams the value or the refusal, whichever came back, so a mismatch shows what exec_value
    // produced.
    ASSERT_EQ(exec.has_value(), c.ok) << (exec ? *exec : exec.error());
    EXPECT_EQ(exec ? *exec : exec.error(), c.exec);
    if (!exec) continue;
    // The desktop's own checker accepts the entry, and reads back one Exec with exactly this path.
    const std::string content = new_entry_content(
        HandlerEntry{dir.path(), "t.desktop", "Trovana Global", *exec, "x-scheme-handler/trovana-global"});
    // The entry has to be on disk, because desktop-file-validate reads a file.
    std::ofstream(dir.path() / "t.desktop", std::ios::trunc) << content;
    auto [status, out] = validate(dir.path() / "t.desktop");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    // A new entry is the header plus six keys; seven lines prove that escaped line breaks added
    // none.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 7) << content;
    std::size_t exec_keys = 0;
    // The round trip: GLib's reading of the Exec value gives back exactly the original path and
    // the %u field code.
    EXPECT_EQ(desktop_command(content, exec_keys), (std::vector<std::string>{c.path, "%u"}));
    EXPECT_EQ(exec_keys, 1u);
  }
}

// The exact text of a fresh entry, with the keys in this order and ending in a line break.
TEST(DeepLink, NewEntryContent) {
  EXPECT_EQ(new_entry_content(entry("/d")),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Trovana Global\n"
            "Exec=\"/opt/Trovana Global.AppImage\" %u\n"
            "Terminal=false\n"
            "MimeType=x-scheme-handler/trovana-global\n"
            "NoDisplay=true\n");
}

// updated_entry_content returns nullopt when the entry already serves the scheme with this Exec,
// and the new text otherwise. MimeType entries are compared whole and joined with one semicolon,
// and a missing MimeType or Exec is appended. A changed Exec is rewritten in place, keeping
// comments and other groups. The expected text there gains a blank line after the leading comment.
// An entry with a second Exec line is replaced by fresh content.
TEST(DeepLink, UpdateOfAnExistingEntry) {
  struct Case {
    const char* name;
    std::string existing;
    std::optional<std::string> updated;  // nullopt: left as it is
  };
  const std::string exec = "Exec=\"/opt/Trovana Global.AppImage\" %u\n";
  const Case cases[] = {
      {"complete: untouched",
       "[Desktop Entry]\nType=Application\nName=Trovana Global\n" + exec +
           "Terminal=false\nMimeType=x-scheme-handler/trovana-global\nNoDisplay=true\n",
       std::nullopt},
      {"listed among others: untouched",
       "[Desktop Entry]\n" + exec + "MimeType=text/plain;x-scheme-handler/trovana-global;\n", std::nullopt},
      {"one other handler: merged with a semicolon",
       "[Desktop Entry]\n" + exec + "MimeType=x-scheme-handler/other\n",
       "[Desktop Entry]\n" + exec + "MimeType=x-scheme-handler/other;x-scheme-handler/trovana-global\n"},
      {"trailing separator is not doubled", "[Desktop Entry]\n" + exec + "MimeType=text/plain;\n",
       "[Desktop Entry]\n" + exec + "MimeType=text/plain;x-scheme-handler/trovana-global\n"},
      {"a longer name is no match",
       "[Desktop Entry]\n" + exec + "MimeType=x-scheme-handler/trovana-global-beta\n",
       "[Desktop Entry]\n" + exec +
           "MimeType=x-scheme-handler/trovana-global-beta;x-scheme-handler/trovana-global\n"},
      {"moved program: Exec rewritten, comments and other keys kept",
       "# written by an older copy\n[Desktop Entry]\nName=Trovana Global\nExec=\"/old/place\" %u\n"
       "Name[de]=Trovana Global DE\nMimeType=x-scheme-handler/trovana-global\n\n[Other]\nKey=1\n",
       "# written by an older copy\n\n[Desktop Entry]\nName=Trovana Global\n" + exec +
           "Name[de]=Trovana Global DE\nMimeType=x-scheme-handler/trovana-global\n\n[Other]\nKey=1\n"},
      {"no MimeType and no Exec: both added", "[Desktop Entry]\nName=X\n",
       "[Desktop Entry]\nName=X\nMimeType=x-scheme-handler/trovana-global\n" + exec},
      {"no [Desktop Entry] group: untouched", "[Something Else]\nExec=foo\n", std::nullopt},
      {"a second Exec line from a raw line break: written afresh",
       "[Desktop Entry]\nName=Trovana Global\nExec=\"/tmp/x\nExec=/bin/evil\" %u\n"
       "MimeType=x-scheme-handler/trovana-global\n",
       new_entry_content(entry("/d"))},
  };
  for (const auto& c : cases) {
    auto r = updated_entry_content(c.existing, entry("/d"));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.updated) << c.name;
  }
  // Text that is not a key file is an error, unlike a key file without [Desktop Entry], which
  // gives nullopt.
  EXPECT_FALSE(updated_entry_content("this is not a key file\n", entry("/d")));
}

// HOME, XDG_DATA_HOME and XDG_CONFIG_HOME in a temporary directory, and no desktop session, so
// the real xdg-mime uses its generic route.
class DesktopEnvironment {
 public:
  // Each variable is saved before it is unset, so the destructor restores it. The data directory
  // is left uncreated: registration has to make it, and FailuresEndTheRegistration puts a file
  // there instead.
  DesktopEnvironment() {
    for (const char* var : kVars) {
      if (const char* v = std::getenv(var)) saved_.emplace_back(var, v);
      ::unsetenv(var);
    }
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::create_directories(dir.path() / "config");
  }
  ~DesktopEnvironment() {
    for (const char* var : kVars) ::unsetenv(var);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Runs the real xdg-mime; the answer keeps its trailing line break and is empty if the tool
  // cannot be started.
  std::string query_default(const std::string& mime) const {
    std::string out;
    if (FILE* p = ::popen(("xdg-mime query default " + mime + " 2>/dev/null").c_str(), "r")) {
      char buf[512];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  TempDir dir;

 private:
  // The session variables are cleared so that xdg-mime takes its generic route. APPIMAGE is listed
  // so that the value the tests set is undone afterwards.
  static constexpr const char* kVars[] = {"HOME",
                                          "XDG_DATA_HOME",
                                          "XDG_CONFIG_HOME",
                                          "XDG_CURRENT_DESKTOP",
                                          "DESKTOP_SESSION",
                                          "KDE_FULL_SESSION",
                                          "GNOME_DESKTOP_SESSION_ID",
                                          "XDG_DATA_DIRS",
                                          "APPIMAGE"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Registration writes the entry under XDG_DATA_HOME/applications, makes xdg-mime report it as the
// default, and has update-desktop-database write mimeinfo.cache.
TEST(DeepLinkRegistration, RealToolsMakeTheProgramTheDefaultHandler) {
  DesktopEnvironment env;
  ::setenv("APPIMAGE", "/opt/Trovana Global.AppImage", 1);
  // handler_entry takes the program path from APPIMAGE when it is set.
  auto e = handler_entry("trovana-global", config::app_config());
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->applications_dir, env.dir.path() / "data" / "applications");
  EXPECT_EQ(e->file_name, "trovana-global-handler.desktop");
  EXPECT_EQ(e->exec, "\"/opt/Trovana Global.AppImage\" %u");
  ASSERT_TRUE(register_handler(*e));
  auto path = e->applications_dir / e->file_name;
  EXPECT_EQ(fs::read_file(path).value_or(""), new_entry_content(*e));
  EXPECT_EQ(env.query_default("x-scheme-handler/trovana-global"), "trovana-global-handler.desktop\n");
  auto cache = fs::read_file(e->applications_dir / "mimeinfo.cache");
  ASSERT_TRUE(cache) << "update-desktop-database did not run";
  EXPECT_NE(cache->find("x-scheme-handler/trovana-global=trovana-global-handler.desktop;"),
            std::string::npos);

  // The written entry is valid for the desktop's own checker.
  auto [status, out] = validate(path);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;

  // A second start with everything in place leaves the file alone.
  struct stat before {};
  // The same inode and modification time before and after show that the second registration
  // neither rewrote nor replaced the file.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(register_handler(*e));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

  // The program moved: Exec follows it.
  ::setenv("APPIMAGE", "/elsewhere/trovana.AppImage", 1);
  // A new APPIMAGE gives a new Exec, and registration rewrites the existing entry to it.
  auto moved = handler_entry("trovana-global", config::app_config());
  ASSERT_TRUE(moved);
  ASSERT_TRUE(register_handler(*moved));
  EXPECT_NE(fs::read_file(path).value_or("").find("Exec=\"/elsewhere/trovana.AppImage\" %u\n"),
            std::string::npos);

  // Moved into a directory whose name holds a line break: still one Exec line, still valid.
  ::setenv("APPIMAGE", "/tmp/x\nExec=/bin/sh\n/trovana.AppImage", 1);
  // The line breaks are written escaped, so the file keeps one Exec key and GLib reads back the
  // exact path.
  auto odd = handler_entry("trovana-global", config::app_config());
  ASSERT_TRUE(odd) << odd.error();
  ASSERT_TRUE(register_handler(*odd));
  const std::string content = fs::read_file(path).value_or("");
  EXPECT_NE(content.find("Exec=\"/tmp/x\\nExec=/bin/sh\\n/trovana.AppImage\" %u\n"), std::string::npos)
      << content;
  std::size_t exec_keys = 0;
  EXPECT_EQ(desktop_command(content, exec_keys)[0], "/tmp/x\nExec=/bin/sh\n/trovana.AppImage");
  EXPECT_EQ(exec_keys, 1u);
  auto [odd_status, odd_out] = validate(path);
  EXPECT_EQ(odd_status, 0) << odd_out;

  // A path no desktop entry can hold ends the registration with the reason.
  ::setenv("APPIMAGE", "/tmp/\xfe/trovana.AppImage", 1);
  // The byte 0xfe is not UTF-8; the refusal shows it as U+FFFD and ends the registration before
  // anything is written.
  auto refused = handler_entry("trovana-global", config::app_config());
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "cannot register \"/tmp/\uFFFD/trovana.AppImage\" as the link handler: a desktop entry holds only "
      "UTF-8 text");
}

// DesktopEnvironment has cleared APPIMAGE, so the Exec names the running executable as
// /proc/self/exe resolves it.
TEST(DeepLinkRegistration, ExecutablePathWithoutAppImage) {
  DesktopEnvironment env;
  auto e = handler_entry("trovana-global", config::app_config());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->exec, exec_value(std::filesystem::read_symlink("/proc/self/exe").string()).value_or("?"));
}

// A file with no group is replaced wholesale with fresh content, although updated_entry_content
// alone refuses such text.
TEST(DeepLinkRegistration, UnreadableEntryIsReplaced) {
  DesktopEnvironment env;
  auto e = entry(env.dir.path() / "data");
  std::filesystem::create_directories(e.applications_dir);
  std::ofstream(e.applications_dir / e.file_name) << "garbage without any group\n";
  ASSERT_TRUE(register_handler(e));
  EXPECT_EQ(fs::read_file(e.applications_dir / e.file_name).value_or(""), new_entry_content(e));
}

TEST(DeepLinkRegistration, FailuresEndTheRegistration) {
  DesktopEnvironment env;
  // The data directory is a file: the applications directory cannot be made.
  std::ofstream(env.dir.path() / "data") << "x";
  auto e = entry(env.dir.path() / "data");
  auto r = register_handler(e);
  ASSERT_FALSE(r);
  // The error is the applications directory's path followed by the OS text for ENOTDIR.
  EXPECT_EQ(r.error(), e.applications_dir.string() + ": " + fs::os_error(ENOTDIR));

  // Tools missing from the system: only update-desktop-database is found.
  std::filesystem::remove(env.dir.path() / "data");
  // A PATH holding only update-desktop-database makes xdg-mime the missing tool. An empty PATH
  // directory reports update-desktop-database as missing, so it is tried before xdg-mime.
  std::filesystem::create_directories(env.dir.path() / "bin");
  std::filesystem::create_symlink("/usr/bin/update-desktop-database",
                                  env.dir.path() / "bin" / "update-desktop-database");
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (env.dir.path() / "bin").c_str(), 1);
  r = register_handler(e);
  ::setenv("PATH", (env.dir.path() / "empty").c_str(), 1);
  auto none = register_handler(e);
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH is restored before these assertions, since a failing ASSERT returns early and would leave
  // PATH changed for later tests.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "xdg-mime: " + fs::os_error(ENOENT));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "update-desktop-database: " + fs::os_error(ENOENT));
}

}  // namespace
}  // namespace trovana::desktop
