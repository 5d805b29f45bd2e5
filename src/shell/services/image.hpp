#pragma once
// The `image` service: decoded images that pages and other services hold as resources
// (App::resources()). Pixels are kept as straight RGBA, 8 bits per channel, rows without padding.
//
// Commands:
//   new {rgba: [bytes], width, height} -> rid   the bytes must be exactly width*height*4
//   from_bytes {bytes: [bytes]}         -> rid   any format gdk-pixbuf reads (PNG, JPEG, ICO, ...)
//   from_path {path}                    -> rid   the same, read from a file
//   rgba {rid}                          -> [bytes]
//   size {rid}                          -> {width, height}
// Decoding runs on a blocking worker. Images larger than kMaxPixels are refused.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/service.hpp"

namespace trovana::shell::services {

inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxPixels = 64ull * 1024 * 1024;   // 256 MiB of RGBA
inline constexpr std::size_t kMaxEncodedImage = 64 * 1024 * 1024;  // bytes read by from_path

class Image : public Resource {
 public:
  // Fails unless 0 < width, height <= kMaxImageSide, width*height <= kMaxPixels and rgba holds
  // exactly width*height*4 bytes.
  [[nodiscard]] static Result<std::shared_ptr<Image>> from_rgba(std::vector<std::uint8_t> rgba,
                                                                std::uint32_t width, std::uint32_t height);
  // Decodes an encoded image (gdk-pixbuf). The first frame of an animation.
  [[nodiscard]] static Result<std::shared_ptr<Image>> decode(std::string_view bytes);

  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }
  [[nodiscard]] const std::vector<std::uint8_t>& rgba() const { return rgba_; }

 private:
  Image(std::vector<std::uint8_t> rgba, std::uint32_t w, std::uint32_t h)
      : rgba_(std::move(rgba)), width_(w), height_(h) {}
  std::vector<std::uint8_t> rgba_;
  std::uint32_t width_, height_;
};

[[nodiscard]] Service make_image_service();

}  // namespace trovana::shell::services
