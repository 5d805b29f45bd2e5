// Every record reader on arbitrary bytes: no crash, no hang, and a state that reads is written
// back to text that reads as the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugin/ota/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trovana::ota;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_bundle_meta(text);
  (void)read_manifest(text);
  (void)read_envelope(text);
  (void)read_pointer(text);
  (void)embedded_meta(std::string(text), "1.58.0");
  auto state = read_state(text);
  if (state.has_value()) {
    auto again = read_state(write_state(*state));
    if (!again.has_value() || !(*again == *state)) std::abort();
  }
  (void)check_bundle_version(text);
  (void)check_timestamp(text);
  (void)check_file_path(text);
  (void)check_sha256(text);
  return 0;
}
