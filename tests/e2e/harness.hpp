#pragma once
// End-to-end test harness: starts the real program (a test-variant build) on the X display the
// test run provides, with a fresh HOME and XDG directories, and drives it through the control
// socket that only test builds open. Usable from any GoogleTest program labelled e2e.
//
//   auto p = e2e::Program::start();           // or start({.args = {...}, .env = {{"LANG", "de_DE"}}})
//   ASSERT_TRUE(p) << p.error();
//   ASSERT_TRUE((*p)->wait_ready());
//   auto v = (*p)->invoke("plugin:app|version");   // {"ok":true,"value":"1.58.0"}
//   auto t = (*p)->eval("return document.title;");  // body of an async function; awaited
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace trovana::e2e {

using json::Json;
using namespace std::chrono_literals;

// <build>/trovana-global of the build the tests belong to.
[[nodiscard]] std::filesystem::path program_path();

// A new empty directory under the system's temporary directory; removed by the caller.
[[nodiscard]] std::filesystem::path make_temp_dir(std::string_view prefix = "trovana-e2e");

struct Options {
  std::vector<std::string> args;                         // command-line arguments
  std::vector<std::pair<std::string, std::string>> env;  // set (or replace) these variables
  std::vector<std::string> unset_env;                    // remove these variables
  // HOME of the program; a fresh temporary one (removed afterwards) when empty. XDG_DATA_HOME,
  // XDG_CACHE_HOME and XDG_CONFIG_HOME are set below it unless `env` names them.
  std::filesystem::path home;
  std::filesystem::path program;  // default: program_path()
  std::filesystem::path cwd;      // the program's working directory; default: the test's
  // Whether to connect the control socket (off for runs that are expected to stop early).
  bool control = true;
};

class Program {
 public:
  // Starts the program and (with `control`) connects to it within `timeout`.
  [[nodiscard]] static Result<std::unique_ptr<Program>> start(Options options = {},
                                                              std::chrono::milliseconds timeout = 30s);
  ~Program();  // ends the program (SIGTERM, then SIGKILL) if still running; removes a temporary HOME
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs `body` as the body of an async function in the page of `window` and answers the JSON of its
  // awaited result (null for undefined). A thrown exception is an error.
  [[nodiscard]] Result<Json> eval(std::string_view body, std::string_view window = "main",
                                  std::chrono::milliseconds timeout = 20s);
  // Calls window.trovana.invoke in the page; answers {"ok":true,"value":...} or {"ok":false,"error":...}.
  [[nodiscard]] Result<Json> invoke(std::string_view command, const Json& args = Json::object(),
                                    std::string_view window = "main");
  // Waits until the page of `window` has loaded and its bridge is in place.
  [[nodiscard]] Status wait_ready(std::string_view window = "main", std::chrono::milliseconds timeout = 30s);
  // {"title","width","height","x","y","visible","resizable","maximized","url","monitorWidth","monitorHeight"}
  [[nodiscard]] Result<Json> window_info(std::string_view window = "main");
  [[nodiscard]] Result<std::vector<std::string>> windows();
  // This run's command key (test builds only expose it, for tests of forged calls).
  [[nodiscard]] Result<std::string> command_key();
  [[nodiscard]] Status close_window(std::string_view window = "main");
  [[nodiscard]] Status navigate(std::string_view url, std::string_view window = "main");
  // Connects again, to whatever process now owns the control socket (after a restart).
  [[nodiscard]] Status reconnect(std::chrono::milliseconds timeout = 30s);
  // Any control request (see the program's test channel); answers its "value".
  [[nodiscard]] Result<Json> request(const Json& request, std::chrono::milliseconds timeout = 20s);

  // Waits for the program to exit; its exit status (128 + signal when killed), or nothing on timeout.
  [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
  [[nodiscard]] bool running();
  // Sends a signal to the program's process group.
  void signal(int sig);

  // Everything the program wrote so far.
  [[nodiscard]] std::string stdout_text() const;
  [[nodiscard]] std::string stderr_text() const;
  // Waits until stdout (or stderr) contains `text`.
  [[nodiscard]] bool wait_output(std::string_view text, std::chrono::milliseconds timeout = 20s,
                                 bool on_stderr = false);

  // Screenshot of the whole X screen (ImageMagick `import -window root`).
  [[nodiscard]] Status screenshot(const std::filesystem::path& png);

  [[nodiscard]] const std::filesystem::path& home() const { return home_; }
  [[nodiscard]] const std::filesystem::path& data_home() const { return data_home_; }
  // <data home>/dev.quillmark.trovana.global
  [[nodiscard]] std::filesystem::path app_data_dir() const {
    return data_home() / "dev.quillmark.trovana.global";
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  Program() = default;
  [[nodiscard]] Status connect(std::chrono::milliseconds timeout, bool check_running = true);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int fd_ = -1;
  std::string buffer_;
  std::filesystem::path dir_;  // temporary directory of this run (socket, output files)
  std::filesystem::path home_;
  std::filesystem::path data_home_;
  bool own_home_ = false;
  bool reconnected_ = false;  // talking to a later instance than the one started
};

}  // namespace trovana::e2e
