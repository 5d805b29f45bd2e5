#pragma once
// The update loop: a first wait, then a pass every period whatever its outcome. A pass asks the
// updater for a newer build and, when there is one, asks the user whether to install it (AppImage
// runs) or to open the download page (other runs). Every dependency is a function, so the loop runs
// without a display or a network in tests.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/texts.hpp"
#include "updater/updater.hpp"

namespace trovana::shell {
class App;
}

namespace trovana::updater {

inline constexpr std::string_view kLoopTarget = "trovana_lib::updater";

struct LoopDeps {
  // Builds the updater from the configuration and checks; nothing when no newer build exists.
  std::function<Result<std::optional<Update>>()> check;
  EnvReader env;
  // The AppImage this process runs from (APPIMAGE); present (even empty) on an AppImage run.
  std::optional<std::string> appimage;
  // Whether the AppImage can be replaced where it lies; asked before the install prompt. Its error
  // turns the prompt into the offer of the download page. Not set: always.
  std::function<Status(const std::string& appimage)> can_replace;
  // Shows the modal question and blocks until it is answered: true for the first button. An error
  // (the box could not be shown) counts as the second button.
  std::function<Result<bool>(const DialogTexts& texts)> ask;
  std::function<Status(const Update& update)> install;  // download, verify and install
  std::function<Status(std::string_view url)> open_url;
  std::function<void()> restart;  // does not return in the program
  std::function<void(std::chrono::seconds)> sleep;
  std::string download_page;
  std::chrono::seconds first_wait{10};
  std::chrono::seconds period{21600};
};

// One pass; an error is what the loop logs as "update check failed: ...".
[[nodiscard]] Status run_pass(const LoopDeps& deps);

// Runs forever (or until `sleep` throws, which ends it).
void run_loop(const LoopDeps& deps);

// The download page's address: configured; test variants point it at a loopback server.
using OpenUrlFn = std::function<Status(std::string_view url)>;

}  // namespace trovana::updater
