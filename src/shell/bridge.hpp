#pragma once
// The display-independent half of the command bridge: the per-run command key, the framing of one
// call as the page's bridge script sends it, the origin of the calling page, the scripts injected
// into pages, and the registry of event listeners that pages hold.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace trovana::shell::bridge {

using json::Json;

// The name of the script message handler the bridge script posts to.
inline constexpr std::string_view kHandlerName = "trovana";
// Largest call text the bridge accepts; larger calls are rejected before any parsing.
inline constexpr std::size_t kMaxMessageBytes = 32u << 20;
// Largest command text ("plugin:<service>|<command>").
inline constexpr std::size_t kMaxCommandBytes = 256;
// Nesting the arguments of a call may have.
inline constexpr std::size_t kMaxArgsDepth = 128;

// 16 bytes written as 20 characters of Z85.
[[nodiscard]] Result<std::string> encode_command_key(std::span<const std::uint8_t> bytes);
// A fresh key from the operating system's generator.
[[nodiscard]] std::string make_command_key();

// One call as the bridge script frames it: key, the command as a JSON string, the arguments as JSON,
// separated by newlines. The key is kept apart so that it is checked before anything is parsed.
struct RawCall {
  std::string_view key;
  std::string_view command_json;
  std::string_view args_json;
};
// Only splits; fails when the text has not the three parts (such a text carries no valid key).
[[nodiscard]] std::optional<RawCall> split_call(std::string_view message);

struct Call {
  std::string command;  // "plugin:<service>|<command>"
  Json args;            // always an object
};
// The permission check of one command ("plugin:<service>|<command>"); its error is the refusal text.
using Permit = std::function<Status(std::string_view command)>;
// Reads a call whose key was accepted, in this order: the size limit, the command, the permission
// check (when `permit` is given), and only then the arguments, so that a call that is not granted
// is refused the same way whatever its arguments hold. Errors are the rejection text the page
// receives.
[[nodiscard]] Result<Call> parse_call(const RawCall& raw, const Permit& permit = {});

// Whether `url` (a page's address) belongs to the app's own origin, e.g. "trovana://localhost/x".
[[nodiscard]] bool is_app_origin(std::string_view url);

// The answer a call receives, as the bridge script decodes it.
[[nodiscard]] std::string encode_reply(bool ok, const Json& value);

// The script injected first into every page of the app's origin: window.trovana.invoke/listen.
[[nodiscard]] std::string bridge_script(std::string_view command_key);
// A script, run in the window's main frame, that hands one event to the listener `handler` of the
// frame `frame` (the main frame's own or a nested frame of the app's origin; "" is the main frame).
[[nodiscard]] std::string dispatch_script(std::string_view frame, std::uint64_t handler, std::string_view event,
                                          std::uint32_t event_id, const Json& payload);

// Frame names as the bridge script draws them: 1 to 64 letters, digits, "-" or "_"; or empty.
[[nodiscard]] bool is_valid_frame_name(std::string_view name);

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

// Listeners that pages registered with event|listen. Thread-safe.
class EventRegistry {
 public:
  // A listener is a handler of one frame of one window: every frame numbers its handlers from 1.
  struct Target {
    std::string window_label;
    std::string frame;
    std::uint64_t handler;
    std::uint32_t event_id;
  };
  std::uint32_t listen(std::string_view window_label, std::string_view frame, std::string_view event,
                       std::uint64_t handler);
  // False when no such listener exists.
  bool unlisten(std::string_view event, std::uint32_t event_id);
  // Listeners of `event`, only those of one window when `window_label` is given.
  [[nodiscard]] std::vector<Target> targets(
      std::string_view event, std::optional<std::string_view> window_label = std::nullopt) const;
  // A page that starts loading loses its listeners.
  void forget_window(std::string_view window_label);

 private:
  struct Listener {
    std::string window_label;
    std::string frame;
    std::string event;
    std::uint64_t handler;
  };
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Listener> listeners_;
};

}  // namespace trovana::shell::bridge
