#pragma once
// The window shell: builds the application from registered services, creates the configured
// windows with their web views, answers the app scheme, carries commands from pages to services
// and events back, and runs the GTK main loop. GTK stays behind this header.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets/serve.hpp"
#include "common/result.hpp"
#include "shell/service.hpp"

namespace trovana::shell {

// A window icon: raw RGBA rows, width * height * 4 bytes.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes a PNG (or any image format gdk-pixbuf reads) into RGBA, within the image service's size
// limits.
[[nodiscard]] Result<Icon> decode_icon(std::string_view bytes);

// The environment and working directory a program started for the user gets.
struct ChildEnvironment {
  std::vector<std::string> env;            // "NAME=value"
  std::optional<std::string> working_dir;  // nothing: ours
};

struct ShellOptions {
  const config::AppConfig* config = nullptr;
  std::vector<std::string> args;  // command-line arguments after the program path
  // Answers one request of the app scheme (its full URL).
  std::function<assets::Response(std::string_view url)> serve;
  // Called once on the main thread when the loop starts, after the windows exist.
  std::function<void(App& app)> on_windows_created;
  std::optional<Icon> icon;
  // What the restarted program starts with: the user's own environment and directory, not this
  // process's (inside an AppImage, its start script pointed variables into a mount that goes away
  // with this process). Not set: this process's environment and working directory.
  std::function<ChildEnvironment()> restart_environment;
};

class Shell {
 public:
  virtual ~Shell() = default;
  [[nodiscard]] virtual App& app() = 0;
  // Creates the windows, runs the setup step and the main loop. The loop's exit code, or the error
  // that stopped start-up ("error encountered during setup hook: ..." for the setup step).
  [[nodiscard]] virtual Result<int> run() = 0;
};

class Builder {
 public:
  explicit Builder(ShellOptions options);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The per-run key that pages of the app's origin send with every call.
  [[nodiscard]] const std::string& command_key() const;

  // Registers a service by name; a service of the same name replaces the earlier one in its place.
  Builder& service(Service service);
  // The application's setup step, called once when the loop starts.
  Builder& setup(std::function<Status(App& app)> step);

  // Registers the shell's own command areas, then runs every service's setup hook in registration
  // order. Runs on the main thread, before any window exists.
  [[nodiscard]] Result<std::unique_ptr<Shell>> build();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trovana::shell
