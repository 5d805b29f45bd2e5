/*
 * Starts the program under test as a child in its own process group, with a private temporary
 * directory and a rebuilt environment, and drives it over a Unix socket whose path is passed in
 * TROVANA_TEST_CONTROL. Each request is one JSON line; answers are read into buffer_, which keeps
 * any bytes after the first newline for the next request. eval and invoke wrap page scripts in
 * eval requests, while the window helpers send their own ops. running() reaps the child and caches
 * its status, which connect, wait_exit, wait_ready and the destructor rely on.
 */
#include "e2e/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

// The test's own environment, copied so the child inherits it plus the overrides.
extern char** environ;

namespace trovana::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path program_path() {
  const char* dir = std::getenv("TROVANA_BINARY_DIR");
  // Falls back to the current directory when the variable is unset.
  return fs::path(dir ? dir : ".") / "trovana-global";
}

fs::path make_temp_dir(std::string_view prefix) {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    // A random 8-digit hex suffix, for example trovana-e2e-1a2b3c4d; create_directory fails on an
    // existing name, so up to 100 names are tried.
    fs::path p = fs::temp_directory_path() / fmt::format("{}-{:08x}", prefix, rd());
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p;
  }
  throw std::runtime_error("cannot create a temporary directory");
}

namespace {

std::string read_text(const fs::path& p) {
  // Read as binary in full; a missing file leaves the stream failed and gives an empty string.
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

Result<std::unique_ptr<Program>> Program::start(Options options, std::chrono::milliseconds timeout) {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<Program> p(new Program());
  p->dir_ = make_temp_dir();
  if (options.home.empty()) {
    p->home_ = p->dir_ / "home";
    // Only a HOME the harness created is marked for removal by the destructor.
    p->own_home_ = true;
  } else {
    p->home_ = options.home;
  }
  std::map<std::string, std::string> env;
  // Entries without '=' are dropped.
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  env["HOME"] = p->home_.string();
  // Set before options.env is applied, so a test may replace these XDG paths.
  env["XDG_DATA_HOME"] = (p->home_ / ".local/share").string();
  env["XDG_CACHE_HOME"] = (p->home_ / ".cache").string();
  env["XDG_CONFIG_HOME"] = (p->home_ / ".config").string();
  env["NO_AT_BRIDGE"] = "1";
  env["GDK_BACKEND"] = "x11";
  // An inherited APPIMAGE is removed so it cannot decide what a restart runs; options.env may set
  // it again.
  env.erase("APPIMAGE");
  env["TROVANA_TEST_CONTROL"] = (p->dir_ / "control.sock").string();
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  // Follows the final XDG_DATA_HOME, falling back below HOME when unset_env removed it.
  p->data_home_ = env.count("XDG_DATA_HOME") ? fs::path(env["XDG_DATA_HOME"]) : p->home_ / ".local/share";
  std::error_code ec;
  fs::create_directories(p->home_, ec);
  fs::create_directories(p->data_home_, ec);

  fs::path program = options.program.empty() ? program_path() : options.program;
  // argv[0] is the full path because execve does not search PATH.
  std::vector<std::string> argv_text{program.string()};
  for (const auto& a : options.args) argv_text.push_back(a);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // These pointers refer to the strings above, which stay unchanged until execve, including in the
  // forked child.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string out = (p->dir_ / "stdout.txt").string();
  std::string err = (p->dir_ / "stderr.txt").string();

  pid_t pid = fork();
  if (pid < 0) return fail("fork: {}", std::strerror(errno));
  if (pid == 0) {
    // setpgid is called in both the child and the parent, so the group exists before either one
    // goes on.
    setpgid(0, 0);  // the program and its web processes form one group the harness can end
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDONLY);
    if (o >= 0) dup2(o, 1);
    if (e >= 0) dup2(e, 2);
    if (n >= 0) dup2(n, 0);
    // Exit code 126 means the working directory could not be entered, and 127 means execve failed.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  p->pid_ = pid;
  if (options.control) {
    // Returning here destroys p, whose destructor ends the started child.
    if (auto r = p->connect(timeout); !r) return fail("{}\nstderr:\n{}", r.error(), p->stderr_text());
  }
  return p;
}

Status Program::reconnect(std::chrono::milliseconds timeout) {
  // Unread bytes belonged to the old connection, so the buffer is dropped; check_running is off
  // because the started process may be gone while a later instance owns the socket.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  reconnected_ = true;
  return connect(timeout, false);
}

Status Program::connect(std::chrono::milliseconds timeout, bool check_running) {
  auto deadline = Clock::now() + timeout;
  std::string path = (dir_ / "control.sock").string();
  while (Clock::now() < deadline) {
    // Stops as soon as the child has exited, rather than waiting out the whole timeout.
    if (check_running && !running())
      return fail("the program exited with status {} before its control socket opened", status_.value_or(-1));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      return {};
    }
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return fail("no control socket after {} ms", timeout.count());
}

Program::~Program() {
  if (fd_ >= 0) ::close(fd_);
  if (running()) {
    signal(SIGTERM);
    if (!wait_exit(5s)) {
      signal(SIGKILL);
      (void)wait_exit(5s);
    }
  }
  // Web processes left behind by a killed program belong to its group.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
  std::error_code ec;
  if (own_home_) fs::remove_all(home_, ec);
  fs::remove_all(dir_, ec);
}

bool Program::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A death by signal is reported as 128 plus the signal, for example 137 for SIGKILL.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  // Only 0 means still running; a waitpid error counts as not running, without a status.
  return r == 0;
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (running()) {
    // The deadline is checked before each sleep; an exit during the last sleep is still seen by
    // the next running() call.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

void Program::signal(int sig) {
  if (pid_ > 0) ::kill(-pid_, sig);
}

std::string Program::stdout_text() const {
  return read_text(dir_ / "stdout.txt");
}
std::string Program::stderr_text() const {
  return read_text(dir_ / "stderr.txt");
}

// Each poll rereads the whole output file from the start.
bool Program::wait_output(std::string_view text, std::chrono::milliseconds timeout, bool on_stderr) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto all = on_stderr ? stderr_text() : stdout_text();
    if (all.find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

Result<Json> Program::request(const Json& req, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return fail("not connected to the program");
  // One request per newline-terminated line; MSG_NOSIGNAL turns a closed peer into an error
  // instead of SIGPIPE.
  std::string line = req.dump() + "\n";
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return fail("control socket: {}", std::strerror(errno));
    off += static_cast<std::size_t>(n);
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      // Only the first line is used; any bytes after it stay in buffer_ for the next request.
      std::string answer = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      auto parsed = json::parse_strict(answer, 4096);
      if (!parsed) return fail("control socket: {}", parsed.error());
      // An ok:false answer becomes a failure carrying the program's error text.
      if (!(*parsed)["ok"].get<bool>()) return fail("{}", (*parsed)["error"].get<std::string>());
      return (*parsed)["value"];
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // The answer may still come; a later request must not read it as its own.
      ::close(fd_);
      fd_ = -1;
      return fail("no answer within {} ms to {}", timeout.count(), req.dump().substr(0, 200));
    }
    pollfd pfd{fd_, POLLIN, 0};
    // Waits at most 200 ms per round, so the deadline is checked regularly.
    if (::poll(&pfd, 1, static_cast<int>(std::min<long>(left, 200))) > 0) {
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // A read of zero bytes means the program closed the socket.
      if (n <= 0) return fail("the program closed its control socket (running: {})", running());
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

Result<Json> Program::eval(std::string_view body, std::string_view window,
                           std::chrono::milliseconds timeout) {
  return request(Json{{"op", "eval"}, {"window", window}, {"script", body}}, timeout);
}

Result<Json> Program::invoke(std::string_view command, const Json& args, std::string_view window) {
  // Doubled braces are literal in fmt; the command and the args are JSON-encoded so they embed as
  // JavaScript literals.
  std::string body = fmt::format(
      "try {{ return {{ ok: true, value: await window.trovana.invoke({}, {}) }}; }}"
      " catch (e) {{ return {{ ok: false, error: e }}; }}",
      Json(command).dump(), args.dump());
  auto r = eval(body, window);
  if (!r) return r;
  // A resolved undefined comes back without its "value" member.
  if ((*r)["ok"].get<bool>() && !r->contains("value")) (*r)["value"] = nullptr;
  return r;
}

Status Program::wait_ready(std::string_view window, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string last;
  while (Clock::now() < deadline) {
    // Each try has its own 5-second limit, so a stuck try cannot use up the whole wait.
    auto r = eval("return document.readyState === 'complete' && !!window.trovana;", window, 5s);
    if (r && r->is_boolean() && r->get<bool>()) return {};
    last = r ? r->dump() : r.error();
    // A dead child ends the wait early, except after a reconnect, when a later instance may answer
    // although the started one is gone.
    if (!reconnected_ && !running()) break;
    std::this_thread::sleep_for(100ms);
  }
  return fail("window {} not ready ({})\nstderr:\n{}", window, last, stderr_text());
}

Result<Json> Program::window_info(std::string_view window) {
  return request(Json{{"op", "window"}, {"window", window}});
}

Result<std::vector<std::string>> Program::windows() {
  auto r = request(Json{{"op", "windows"}});
  if (!r) return fail(r.error());
  return r->get<std::vector<std::string>>();
}

Result<std::string> Program::command_key() {
  auto r = request(Json{{"op", "key"}});
  if (!r) return fail(r.error());
  return r->get<std::string>();
}

Status Program::close_window(std::string_view window) {
  auto r = request(Json{{"op", "close"}, {"window", window}});
  if (!r) return fail(r.error());
  return {};
}

Status Program::navigate(std::string_view url, std::string_view window) {
  auto r = request(Json{{"op", "navigate"}, {"window", window}, {"url", url}});
  if (!r) return fail(r.error());
  return {};
}

Status Program::screenshot(const fs::path& png) {
  // Uses ImageMagick; 2>&1 merges its stderr into the text captured for the error message.
  std::string cmd = fmt::format("import -window root '{}' 2>&1", png.string());
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return fail("import: cannot start");
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  int rc = ::pclose(pipe);
  if (rc != 0) return fail("import failed ({}): {}", rc, out);
  return {};
}

}  // namespace trovana::e2e
