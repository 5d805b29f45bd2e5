#pragma once
// The program's spine: builds the compiled-in application context, registers the services in their
// fixed order, installs the setup step and hands control to the main loop.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets/provider.hpp"
#include "common/result.hpp"

namespace trovana::config {
struct AppConfig;
}
namespace trovana::shell {
struct Icon;
}

namespace trovana::app {

struct PackageInfo {
  std::string_view name;
  std::string_view version;
  std::string_view authors;
  std::string_view description;
};

// The compiled-in application context, built once at start.
struct AppContext {
  const config::AppConfig* config = nullptr;
  std::shared_ptr<assets::AssetProvider> provider;
  PackageInfo package;
  std::shared_ptr<shell::Icon> icon;  // the 32 x 32 window icon; null when the bundle has none
};

// Builds the context on a thread with an 8 MiB stack and waits for it.
[[nodiscard]] Result<AppContext> build_context();

// Runs the program; exits the process with the main loop's exit code and never returns.
[[noreturn]] void run(std::vector<std::string> args);

}  // namespace trovana::app
