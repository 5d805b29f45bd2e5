#pragma once
// Starting desktop tools: detached (launchers that outlive their caller) or waited for.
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
