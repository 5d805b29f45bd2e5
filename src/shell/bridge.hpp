#pragma once
// The display-independent half of the command bridge: the per-run command key, the framing of one
// call as the page's bridge script sends it, the origin of the calling page, the scripts injected
// into pages, and the registry of event listeners that pages hold.
#include <cstdint>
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
// Parses the command and the arguments of a call whose key was accepted. Errors are the rejection
// text the page receives.
[[nodiscard]] Result<Call> parse_call(const RawCall& raw);

// Whether `url` (a page's address) belongs to the app's own origin, e.g. "trovana://localhost/x".
[[nodiscard]] bool is_app_origin(std::string_view url);

// The answer a call receives, as the bridge script decodes it.
[[nodiscard]] std::string encode_reply(bool ok, const Json& value);

// The script injected first into every page of the app's origin: window.trovana.invoke/listen.
[[nodiscard]] std::string bridge_script(std::string_view command_key);
// A script that hands one event to a page's listener.
[[nodiscard]] std::string dispatch_script(std::uint64_t handler, std::string_view event,
                                          std::uint32_t event_id, const Json& payload);

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

// Listeners that pages registered with event|listen. Thread-safe.
class EventRegistry {
 public:
  struct Target {
    std::string window_label;
    std::uint64_t handler;
    std::uint32_t event_id;
  };
  std::uint32_t listen(std::string_view window_label, std::string_view event, std::uint64_t handler);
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
    std::string event;
    std::uint64_t handler;
  };
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Listener> listeners_;
};

}  // namespace trovana::shell::bridge
