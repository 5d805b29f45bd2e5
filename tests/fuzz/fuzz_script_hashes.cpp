// Page scanning on arbitrary bytes: no crash, no hang, and every result is one hash source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugin/ota/csp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view page(reinterpret_cast<const char*>(data), size);
  for (const auto& source : trovana::ota::script_hashes(page)) {
    // "'sha256-" + 44 characters of base64 + "'"
    if (source.size() != 53 || source.rfind("'sha256-", 0) != 0 || source.back() != '\'') std::abort();
  }
  return 0;
}
