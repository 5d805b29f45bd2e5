#pragma once
// Starting desktop tools: detached (launchers that outlive their caller) or waited for. Both give
// the tool the user's environment (user_environment): inside an AppImage the AppDir's paths are
// taken out, and the tool starts in the directory the AppImage was started from.
#include <string>
#include <vector>

#include "common/result.hpp"

namespace trovana::desktop {

// Starts `argv` (argv[0] looked up in PATH) in its own session with its standard streams on
// /dev/null, and returns without waiting; a background thread reaps it when it ends. Fails only
// when the program cannot be started: "<program>: <OS error>".
[[nodiscard]] Status spawn_detached(const std::vector<std::string>& argv);

// Starts `argv` and waits for it to end. Its exit status is not examined; only a failure to start
// it is an error: "<program>: <OS error>".
[[nodiscard]] Status run_and_wait(const std::vector<std::string>& argv);

}  // namespace trovana::desktop
