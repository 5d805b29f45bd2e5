// Calls as a page could post them: whatever the text, splitting and parsing never crash, accepted
// calls are well-formed, and rejection texts stay short whatever the input's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trovana::shell::bridge;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto raw = split_call(text);
  if (!raw) return 0;
  if (raw->key.size() + raw->command_json.size() + raw->args_json.size() + 2 != text.size()) std::abort();
  auto call = parse_call(*raw);
  if (call) {
    if (!call->args.is_object() || call->command.size() > kMaxCommandBytes) std::abort();
  } else if (call.error().size() > 600) {
    std::abort();
  }
  (void)is_app_origin(raw->command_json);
  (void)is_valid_event_name(raw->key);
  return 0;
}
