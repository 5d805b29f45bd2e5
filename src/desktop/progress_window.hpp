#pragma once
// A small window that shows a download's progress with a Cancel button. Not modal: the main window
// stays usable while it is open. Its methods may be called from any thread; the widgets are touched
// only on the main loop.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace trovana::shell {
class App;
}

namespace trovana::desktop {

struct ProgressWindowTexts {
  std::string title;
  std::string message;
  std::string cancel_label;
};

class ProgressWindow : public std::enable_shared_from_this<ProgressWindow> {
 public:
  // Shows the window from the main loop and returns at once.
  [[nodiscard]] static std::shared_ptr<ProgressWindow> show(shell::App& app, ProgressWindowTexts texts);

  // The share done (nothing: unknown, the bar pulses) and the text beside it. Updates that arrive
  // faster than the main loop draws them are merged: the latest wins.
  void update(std::optional<double> fraction, std::string text);
  // True once the user pressed Cancel or closed the window.
  [[nodiscard]] bool cancelled() const { return cancelled_->load(); }
  void close();

  struct Widgets;  // main loop only

 private:
  explicit ProgressWindow(shell::App& app) : app_(app) {}

  shell::App& app_;
  // Shared with the window's signal handlers, which may outlive this object.
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  bool redraw_queued_ = false;
  std::optional<double> fraction_;
  std::string text_;
  std::shared_ptr<Widgets> widgets_;  // main loop only
};

}  // namespace trovana::desktop
