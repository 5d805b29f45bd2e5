/*
 * Cuts a call from a page into its parts, checks it, and builds the scripts and event bookkeeping
 * around the page bridge. The injected bridge script sends each call as the key, the command as a
 * JSON string and the arguments as JSON, joined by newlines. split_call cuts this text, the caller
 * checks the key, and parse_call checks size, command, permission and arguments in that order.
 * encode_reply builds the answer that the script's invoke resolves or throws. For events, the page
 * registers through "plugin:event|listen" with a handler number and its frame name; EventRegistry
 * keeps these, and dispatch_script hands each event to __trovanaDispatch, which walks down the
 * frames to the one that listened.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace trovana::shell::bridge {

Result<std::string> encode_command_key(std::span<const std::uint8_t> bytes) {
  // The length is checked before encoding so the error can name the size received.
  if (bytes.size() != 16) return fail("a command key needs 16 bytes, not {}", bytes.size());
  auto text = crypto::z85_encode(bytes);
  if (!text) return fail("a command key needs 16 bytes");
  return *text;
}

std::string make_command_key() {
  auto bytes = crypto::random_bytes(16);
  // The key is placed into the bridge script and must prefix every call.
  return encode_command_key(bytes).value();
}

std::optional<RawCall> split_call(std::string_view message) {
  auto first = message.find('\n');
  // Only the first two newlines split the text, so the arguments may contain more: "K\n\"a\"\n{}"
  // gives key "K", command "\"a\"" and arguments "{}".
  if (first == std::string_view::npos) return std::nullopt;
  auto second = message.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return RawCall{message.substr(0, first), message.substr(first + 1, second - first - 1),
                 message.substr(second + 1)};
}

namespace {

// The reader's texts quote what they last read; a rejection must not echo a huge input back.
std::string shortened(std::string text) {
  constexpr std::size_t kMax = 300;
  if (text.size() <= kMax) return text;
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // UTF-8 boundary
  text.resize(cut);
  return text + "...";
}

}  // namespace

Result<Call> parse_call(const RawCall& raw, const Permit& permit) {
  // The three parts and their two separators: the whole text the page sent.
  std::size_t size = raw.key.size() + raw.command_json.size() + raw.args_json.size() + 2;
  if (size > kMaxMessageBytes) return fail("call too large: {} bytes, the limit is {}", size, kMaxMessageBytes);
  // The command is short; anything longer is refused before it is parsed or echoed back.
  if (raw.command_json.size() > kMaxCommandBytes + 2)
    return fail("invalid command: longer than {} bytes", kMaxCommandBytes);
  auto command = json::parse_strict(raw.command_json, 2);
  if (!command) return fail("invalid command: {}", shortened(command.error()));
  if (!command->is_string())
    return fail("invalid command: expected a string, found {}", json::describe(*command));
  Call call;
  call.command = command->get<std::string>();
  if (call.command.size() > kMaxCommandBytes)
    return fail("invalid command: longer than {} bytes", kMaxCommandBytes);
  // Permission is checked before the arguments are parsed, so a refused call is rejected the same
  // way whatever arguments it carries.
  if (permit) {
    if (auto granted = permit(call.command); !granted) return fail(granted.error());
  }
  // An empty argument part is read as an empty object.
  if (raw.args_json.empty()) {
    call.args = Json::object();
    return call;
  }
  auto args = json::parse_strict(raw.args_json, kMaxArgsDepth);
  if (!args) return fail("invalid arguments for {}: {}", call.command, shortened(args.error()));
  // JSON null is also taken as no arguments; arrays and scalars are refused.
  if (args->is_null()) {
    call.args = Json::object();
  } else if (!args->is_object()) {
    return fail("invalid arguments for {}: expected an object, found {}", call.command,
                json::describe(*args));
  } else {
    call.args = std::move(*args);
  }
  return call;
}

bool is_app_origin(std::string_view url) {
  constexpr std::string_view origin = "trovana://localhost";
  if (!url.starts_with(origin)) return false;
  // Beyond the exact origin, the next character must be '/', '?' or '#'. A host that only begins
  // with the same text, or one followed by a port, is refused.
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string encode_reply(bool ok, const Json& value) {
  Json reply = Json::object();
  reply["ok"] = ok;
  // The bridge script's invoke returns "value" when ok is true and throws "error" otherwise.
  reply[ok ? "value" : "error"] = value;
  // Invalid UTF-8 in an answer must not make the whole reply fail to encode.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Doubled braces are literal JavaScript braces; only {handler} and {key} are filled in by fmt.
// Each frame draws 12 random bytes as a 24-character hex name, which passes is_valid_frame_name.
// An early return keeps a second injection into the same window from redefining window.trovana.
std::string bridge_script(std::string_view command_key) {
  // Kept free of eval and of anything the page's policy could block; the key stays in the closure.
  return fmt::format(R"JS((function () {{
  "use strict";
  if (window.trovana) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{handler};
  if (!channel) return;
  var KEY = "{key}";
  // This frame's name among the window's frames: events come back to the frame that listened.
  var FRAME = (function () {{
    var bytes = new Uint8Array(12);
    window.crypto.getRandomValues(bytes);
    return Array.prototype.map.call(bytes, function (b) {{ return (b + 256).toString(16).slice(1); }}).join("");
  }})();
  var handlers = new Map();
  var listening = new Map();
  var nextHandler = 1;
  // A nested frame that goes away takes its listeners along (the main frame's go when the window
  // loads a new page).
  if (window !== window.top) {{
    window.addEventListener("pagehide", function () {{
      listening.forEach(function (l) {{
        invoke("plugin:event|unlisten", l).catch(function () {{}});
      }});
      listening.clear();
      handlers.clear();
    }});
  }}
  function invoke(command, args) {{
    var text;
    try {{
      text = KEY + "\n" + JSON.stringify(String(command)) + "\n" + JSON.stringify(args === undefined ? {{}} : args);
    }} catch (e) {{
      return Promise.reject("invalid arguments for " + command + ": " + (e && e.message ? e.message : String(e)));
    }}
    return channel.postMessage(text).then(function (answer) {{
      var reply = JSON.parse(answer);
      if (reply.ok) return reply.value;
      throw reply.error;
    }}, function (e) {{
      throw (e && e.message) ? e.message : String(e);
    }});
  }}
  function listen(event, handler) {{
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    var id = nextHandler++;
    handlers.set(id, handler);
    return invoke("plugin:event|listen", {{ event: event, handler: id, frame: FRAME }}).then(function (eventId) {{
      listening.set(id, {{ event: event, eventId: eventId }});
      return function unlisten() {{
        handlers.delete(id);
        listening.delete(id);
        return invoke("plugin:event|unlisten", {{ event: event, eventId: eventId }});
      }};
    }}, function (e) {{
      handlers.delete(id);
      throw e;
    }});
  }}
  // Runs in the main frame; an event for a nested frame is passed down through the frames of the
  // app's origin (others refuse the access and are skipped). True once the frame was found.
  function dispatch(frame, id, message) {{
    if (frame === FRAME || (frame === "" && window === window.top)) {{
      var handler = handlers.get(id);
      if (handler) {{
        try {{
          handler(message);
        }} catch (e) {{
          console.error(e);
        }}
      }}
      return true;
    }}
    for (var i = 0; i < window.frames.length; i++) {{
      try {{
        var child = window.frames[i].__trovanaDispatch;
        if (typeof child === "function" && child(frame, id, message)) return true;
      }} catch (e) {{
        // another origin
      }}
    }}
    return false;
  }}
  Object.defineProperty(window, "__trovanaDispatch", {{ value: dispatch }});
  Object.defineProperty(window, "trovana", {{
    value: Object.freeze({{ invoke: invoke, listen: listen }}),
    enumerable: true
  }});
}})();
)JS",
                     fmt::arg("handler", kHandlerName), fmt::arg("key", command_key));
}

std::string dispatch_script(std::string_view frame, std::uint64_t handler, std::string_view event,
                            std::uint32_t event_id, const Json& payload) {
  Json message = Json::object();
  message["event"] = event;
  message["id"] = event_id;
  message["payload"] = payload;
  // The frame is passed as a JSON string. The guard makes the script do nothing on a page that has
  // no bridge.
  return fmt::format("window.__trovanaDispatch && window.__trovanaDispatch({}, {}, {});",
                     Json(frame).dump(-1, ' ', false, Json::error_handler_t::replace), handler,
                     message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool is_valid_frame_name(std::string_view name) {
  // The empty name is accepted and stands for the main frame.
  if (name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::uint32_t EventRegistry::listen(std::string_view window_label, std::string_view frame,
                                    std::string_view event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and are shared by all windows and frames.
  auto id = next_++;
  listeners_.emplace(id, Listener{std::string(window_label), std::string(frame), std::string(event), handler});
  return id;
}

bool EventRegistry::unlisten(std::string_view event, std::uint32_t event_id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(event_id);
  // The event name must match as well as the id, so an id given with another event's name removes
  // nothing.
  if (it == listeners_.end() || it->second.event != event) return false;
  listeners_.erase(it);
  return true;
}

std::vector<EventRegistry::Target> EventRegistry::targets(
    std::string_view event, std::optional<std::string_view> window_label) const {
  std::lock_guard lock(mutex_);
  std::vector<Target> out;
  // The map is ordered by id, so targets come out in registration order.
  for (const auto& [id, l] : listeners_) {
    if (l.event != event) continue;
    if (window_label && l.window_label != *window_label) continue;
    // The listeners are copied so the caller can use them after the lock is released, e.g. on the
    // main thread.
    out.push_back(Target{l.window_label, l.frame, l.handler, id});
  }
  return out;
}

void EventRegistry::forget_window(std::string_view window_label) {
  std::lock_guard lock(mutex_);
  // Drops every listener of the window, whichever frame registered it.
  std::erase_if(listeners_, [&](const auto& entry) { return entry.second.window_label == window_label; });
}

}  // namespace trovana::shell::bridge
