// Arbitrary bytes given to the embedded provider's brotli decoder: a result or nothing, and a
// result that the one-shot decoder of the library agrees with.
#include <brotli/decode.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/assets/embedded.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto decoded = trovana::assets::brotli_decode(input);
  if (!decoded) return 0;
  // Cross-check: the library's one-shot decoder must produce the same bytes into an exact buffer.
  std::string again(decoded->size(), '\0');
  std::size_t out_size = again.size();
  const auto result =
      BrotliDecoderDecompress(size, data, &out_size, reinterpret_cast<std::uint8_t*>(again.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != decoded->size() || again != *decoded)
    std::abort();
  return 0;
}
