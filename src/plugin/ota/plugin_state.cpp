/*
 * Keeps the start decision's notes: each is logged at once and queued under a mutex until
 * take_notes hands over and empties the queue.
 */
#include "plugin/ota/plugin_state.hpp"

#include "common/log.hpp"
#include "plugin/ota/store.hpp"

namespace trovana::ota {

void PluginState::note(std::string message) {
  log::info(kLogTarget, "{}", message);
  std::lock_guard lock(notes_mutex_);
  notes_.push_back(std::move(message));
}

std::vector<std::string> PluginState::take_notes() {
  std::lock_guard lock(notes_mutex_);
  return std::exchange(notes_, {});
}

}  // namespace trovana::ota
