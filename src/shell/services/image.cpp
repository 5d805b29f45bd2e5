/*
 * Implements the `image` service: validating image sizes, decoding encoded bytes with a gdk-pixbuf
 * loader, and repacking the pixels into tightly packed RGBA stored in the app's resource table.
 * Each command is wrapped by now() or on_worker(). Both parse the arguments into an ObjectReader,
 * run the body, and settle the reply with errors prefixed by "image.<command>". now() answers on
 * the calling thread. on_worker() hands the same work to app.tasks().spawn_blocking. Successful
 * constructors end in keep(), which answers with the new resource handle that rgba and size later
 * look up.
 */
#include "shell/services/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/glib_ptr.hpp"
#include "shell/tasks.hpp"

namespace trovana::shell::services {
namespace {

using json::Json;

using glib::ErrorPtr;
template <class T>
using GPtr = glib::ObjectPtr<T>;

// Sides are checked before the product is taken, so width*height is only computed when both are at
// most 16384 and cannot overflow. A 16384x16384 image passes each side test but has 268,435,456
// pixels, which is over kMaxPixels (67,108,864), so it is refused.
Status check_dimensions(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return fail("image size {}x{} is empty", width, height);
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxPixels)
    return fail("image size {}x{} is too large (at most {} pixels a side and {} pixels)", width, height,
                kMaxImageSide, kMaxPixels);
  return {};
}

// What the loader reported before it allocated pixels; a too large image is shrunk to 1x1 there so
// that it never takes its full memory, and refused afterwards.
struct SizeGuard {
  int width = 0, height = 0;
  bool too_large = false;
};

// The handler is connected to the loader's "size-prepared" signal with a SizeGuard as user data.
// It records the reported size unchanged, so decode() can name the real size in its error. A zero
// or negative size is flagged the same way as an oversized one.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* guard = static_cast<SizeGuard*>(data);
  guard->width = width;
  guard->height = height;
  if (width <= 0 || height <= 0 ||
      !check_dimensions(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
    guard->too_large = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

// Fails on a missing key or a non-array value. Each element must be an unsigned value no greater
// than 255; a bad element is reported with its index, as in "field `rgba[3]`: ...".
Result<std::vector<std::uint8_t>> byte_array(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return fail("missing field `{}`", key);
  if (!it->is_array())
    return fail("field `{}`: invalid type: {}, expected an array of bytes", key, json::describe(*it));
  std::vector<std::uint8_t> out;
  out.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& v = (*it)[i];
    auto b = json::as_unsigned(v, 255, "a byte (0 to 255)");
    if (!b) return fail("field `{}[{}]`: {}", key, i, b.error());
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

// get_as returns null both for an unknown handle and for a handle that holds a resource other than
// an Image, so both cases give the same "no image" error.
Result<std::shared_ptr<Image>> image_of(App& app, const json::ObjectReader& r) {
  auto rid = r.u32("rid");
  if (!rid) return fail(rid.error());
  auto img = app.resources().get_as<Image>(*rid);
  if (!img) return fail("no image with handle {}", *rid);
  return img;
}

void answer(const Reply& reply, std::string_view command, Result<Json> r) {
  reply.settle(std::move(r), fmt::format("image.{}", command));
}

// Commands answered at once on the calling thread.
template <class F>
CommandHandler now(std::string name, F body) {
  return [name = std::move(name), body = std::move(body)](App& app, Invocation call) {
    auto reader = json::ObjectReader::of(call.args, "an object of arguments");
    if (!reader) return answer(call.reply, name, fail(reader.error()));
    answer(call.reply, name, body(app, *reader, call.args));
  };
}

// Commands that decode: the work runs on a blocking worker so a large picture never stalls the window.
template <class F>
CommandHandler on_worker(std::string name, F body) {
  return [name = std::move(name), body = std::move(body)](App& app, Invocation call) {
    // The task captures `app` by reference, so the App must outlive every queued task; the
    // Invocation, and with it the Reply, is moved into the task.
    app.tasks().spawn_blocking([&app, name, body, call = std::move(call)]() mutable {
      Result<Json> r = [&]() -> Result<Json> {
        auto reader = json::ObjectReader::of(call.args, "an object of arguments");
        if (!reader) return fail(reader.error());
        return body(app, *reader, call.args);
      }();
      answer(call.reply, name, std::move(r));
    });
  };
}

// Adds the image to the resource table and answers with its numeric handle; a failure is passed
// through unchanged.
Result<Json> keep(App& app, Result<std::shared_ptr<Image>> img) {
  if (!img) return fail(img.error());
  return Json(app.resources().add(std::move(*img)));
}

}  // namespace

Result<std::shared_ptr<Image>> Image::from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                std::uint32_t height) {
  if (auto st = check_dimensions(width, height); !st) return fail(st.error());
  // For example, 2x3 needs 2*3*4 = 24 bytes. Computing in 64 bits keeps the size check free of
  // overflow on 32-bit size types.
  std::uint64_t need = std::uint64_t{width} * height * 4;
  if (rgba.size() != need)
    return fail("rgba has {} bytes, but a {}x{} image needs {}", rgba.size(), width, height, need);
  return std::shared_ptr<Image>(new Image(std::move(rgba), width, height));
}

Result<std::shared_ptr<Image>> Image::decode(std::string_view bytes) {
  if (bytes.empty()) return fail("no image data");
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  SizeGuard guard;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &guard);
  GError* raw = nullptr;
  bool wrote = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                       bytes.size(), &raw);
  ErrorPtr write_error(raw);
  raw = nullptr;
  // close() must run even after a failed write, or the loader complains when it is freed.
  bool closed = gdk_pixbuf_loader_close(loader.get(), wrote ? &raw : nullptr);
  ErrorPtr close_error(raw);
  // This check comes before the write and close errors, so an image shrunk by on_size_prepared is
  // reported by its real size instead of by whatever the shrunken decode produced. Negative sizes
  // are clamped to 0, which gives the "empty" message.
  if (guard.too_large) {
    if (auto st = check_dimensions(guard.width > 0 ? guard.width : 0, guard.height > 0 ? guard.height : 0);
        !st)
      return fail(st.error());
  }
  if (!wrote) return fail("cannot decode image: {}", glib::message_of(write_error.get()));
  if (!closed) return fail("cannot decode image: {}", glib::message_of(close_error.get()));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!pixbuf) return fail("cannot decode image: no picture in the data");

  // gdk_pixbuf_add_alpha returns a new pixbuf that has an alpha channel; an existing alpha channel
  // is copied. The result is owned by with_alpha, and null means the allocation failed.
  GPtr<GdkPixbuf> with_alpha(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  if (!with_alpha) return fail("cannot decode image: out of memory");
  GdkPixbuf* pb = with_alpha.get();
  // The row copy below assumes exactly 4 bytes per pixel, so any other layout is refused instead
  // of being misread.
  if (gdk_pixbuf_get_colorspace(pb) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pb) != 8 ||
      gdk_pixbuf_get_n_channels(pb) != 4)
    return fail("cannot decode image: unsupported pixel layout");
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  if (auto st = check_dimensions(w > 0 ? w : 0, h > 0 ? h : 0); !st) return fail(st.error());
  // Rows may carry padding past w*4 bytes. Copying row by row drops it: with w = 3 and a rowstride
  // of 16, each row copies 12 bytes and skips the other 4.
  int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* pixels = gdk_pixbuf_read_pixels(pb);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    std::memcpy(rgba.data() + static_cast<std::size_t>(y) * w * 4,
                pixels + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(w) * 4);
  return std::shared_ptr<Image>(
      new Image(std::move(rgba), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)));
}

Service make_image_service() {
  Service s;
  s.name = "image";
  // Runs synchronously because there is nothing to decode. width and height are read as u32 and
  // checked together with the byte count by from_rgba.
  s.commands["new"] = now("new", [](App& app, const json::ObjectReader& r, const Json& args) -> Result<Json> {
    auto w = r.u32("width");
    if (!w) return fail(w.error());
    auto h = r.u32("height");
    if (!h) return fail(h.error());
    auto rgba = byte_array(args, "rgba");
    if (!rgba) return fail(rgba.error());
    return keep(app, Image::from_rgba(std::move(*rgba), *w, *h));
  });
  s.commands["from_bytes"] =
      on_worker("from_bytes", [](App& app, const json::ObjectReader&, const Json& args) -> Result<Json> {
        auto bytes = byte_array(args, "bytes");
        if (!bytes) return fail(bytes.error());
        return keep(app, Image::decode(
                             std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
      });
  s.commands["from_path"] =
      on_worker("from_path", [](App& app, const json::ObjectReader& r, const Json&) -> Result<Json> {
        auto p = r.string("path");
        if (!p) return fail(p.error());
        if (p->empty()) return fail("field `path` is empty");
        auto bytes = fs::read_file_limited(*p, kMaxEncodedImage);
        if (!bytes) return fail("{}: {}", *p, bytes.error());
        auto img = Image::decode(*bytes);
        if (!img) return fail("{}: {}", *p, img.error());
        return keep(app, std::move(img));
      });
  // Answers with the whole pixel buffer converted to Json; the Image itself stays in the table.
  s.commands["rgba"] = now("rgba", [](App& app, const json::ObjectReader& r, const Json&) -> Result<Json> {
    auto img = image_of(app, r);
    if (!img) return fail(img.error());
    return Json((*img)->rgba());
  });
  s.commands["size"] = now("size", [](App& app, const json::ObjectReader& r, const Json&) -> Result<Json> {
    auto img = image_of(app, r);
    if (!img) return fail(img.error());
    return Json{{"width", (*img)->width()}, {"height", (*img)->height()}};
  });
  return s;
}

}  // namespace trovana::shell::services
