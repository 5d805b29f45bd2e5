#pragma once
// Work handed to the GTK main loop from any thread. GTK and WebKit objects may only be touched there.
#include <functional>

namespace trovana::shell {

// True on the thread that runs the main loop.
[[nodiscard]] bool on_main_thread();

// Runs `fn` on the main loop soon; an exception it throws is written to standard error, never
// thrown into GLib.
void post_to_main(std::function<void()> fn);

}  // namespace trovana::shell
