#pragma once
// A modal question box of the desktop: information kind, a title, a message and two buttons, not
// attached to any window. It is shown from the main loop; the asking thread waits for the answer.
#include <string>

#include "common/result.hpp"

namespace trovana::shell {
class App;
}

namespace trovana::desktop {

struct MessageBox {
  std::string title;
  std::string message;
  std::string yes_label;  // the first button
  std::string no_label;   // the second button
};

// Blocks until the user answers: true exactly when the first button was pressed (closing the box
// is a no). Call from a worker thread, never from the main loop, which must keep running to show the
// box. Fails when the box could not be shown (the main loop ended before it).
[[nodiscard]] Result<bool> ask(shell::App& app, const MessageBox& box);

}  // namespace trovana::desktop
