/*
 * Checks the image service end to end against pictures that ImageMagick's convert draws into a
 * fresh temporary directory for each test. Each picture is decoded twice, once from its path and
 * once from a JSON array of its bytes, and the handle that comes back is read through the size and
 * rgba commands. Bad input is checked by the failure flag and by a piece of the error text. A
 * handle stops working once the app's resource table closes it, and the last test calls
 * Image::from_rgba directly to pin its size rules.
 */
#include "shell/services/image.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "support/fake_app.hpp"

namespace trovana::shell::services {
namespace {

using json::Json;

// CRC-32 as PNG chunks use it (ISO 3309), bit by bit.
std::uint32_t crc32(std::string_view data) {
  // The register starts with every bit set and takes each byte in low bit first; the inversion at
  // the return gives the value PNG stores after each chunk.
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xffffffffu;
}

// Pictures drawn by ImageMagick, so decoding is checked against an independent encoder.
class ImageService : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing Xs in place, so after the call tmpl holds the path of the
    // directory it created.
    char tmpl[] = "/tmp/image-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes every file the test drew or wrote, the folder.png directory included.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs `convert ARGS FORMAT:FILE` and returns the file's path.
  std::string convert(const std::string& args, const std::string& format, const std::string& name) {
    std::string out = (dir_ / name).string();
    // The format:path target is single-quoted so it stays one shell word, and stderr is merged so
    // convert's complaint shows in the test log.
    std::string cmd = "convert " + args + " '" + format + ":" + out + "' 2>&1";
    int rc = std::system(cmd.c_str());
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value; a failed draw then also shows as a decode failure naming the same file.
    EXPECT_EQ(rc, 0) << cmd;
    return out;
  }

  // Flattens one RGBA quad per pixel into the byte order the rgba command returns, first pixel
  // first; each value must already lie in 0..255.
  static std::vector<std::uint8_t> pixels(std::initializer_list<std::array<int, 4>> px) {
    std::vector<std::uint8_t> out;
    for (const auto& p : px)
      for (int v : p) out.push_back(static_cast<std::uint8_t>(v));
    return out;
  }

  // Builds the argument from_bytes takes: a JSON array with one number from 0 to 255 per file
  // byte. A read failure is recorded and yields an empty array.
  Json bytes_of(const std::string& file) {
    auto data = fs::read_file(file);
    EXPECT_TRUE(data.has_value());
    Json arr = Json::array();
    for (unsigned char c : data.value_or("")) arr.push_back(c);
    return arr;
  }

  std::filesystem::path dir_;
  testing::FakeApp app_;
  // Each test gets its own fixture, so the service and the app's resource table start fresh.
  Service svc_ = make_image_service();
};

// Every case is decoded by both commands, and both handles must report the same size and pixels.
TEST_F(ImageService, DecodesFilesAndBytes) {
  struct Case {
    const char* name;
    std::string convert_args;
    std::string format;
    std::uint32_t width, height;
    std::vector<std::uint8_t> rgba;
  };
  // In the rgb case three 1x2 columns are appended side by side, giving 3x2; pixels are listed row
  // by row, so the three colours appear once per row.
  std::vector<Case> cases{
      // Straight alpha survives: half-transparent green keeps its colour.
      {"alpha.png", "-size 1x1 xc:#ff0000ff -size 1x1 xc:#00ff0080 +append", "PNG32", 2, 1,
       pixels({{255, 0, 0, 255}, {0, 255, 0, 128}})},
      // No alpha channel in the file: every pixel comes out opaque, rows in order.
      {"rgb.png", "-size 1x2 xc:#102030 -size 1x2 xc:#405060 -size 1x2 xc:#708090 +append", "PNG24", 3, 2,
       pixels({{16, 32, 48, 255},
               {64, 80, 96, 255},
               {112, 128, 144, 255},
               {16, 32, 48, 255},
               {64, 80, 96, 255},
               {112, 128, 144, 255}})},
      {"gray.png", "-size 2x1 xc:gray50 -depth 8 -type Grayscale", "PNG8", 2, 1,
       pixels({{127, 127, 127, 255}, {127, 127, 127, 255}})},
      {"icon.bmp", "-size 1x1 xc:#0000ff", "BMP3", 1, 1, pixels({{0, 0, 255, 255}})},
  };
  for (const Case& c : cases) {
    std::string file = convert(c.convert_args, c.format, c.name);
    for (const char* how : {"from_path", "from_bytes"}) {
      // from_path gets the file name, from_bytes the file's bytes as a number array.
      Json args = std::string(how) == "from_path" ? Json{{"path", file}} : Json{{"bytes", bytes_of(file)}};
      testing::Answer made = testing::call(app_, svc_, how, args);
      ASSERT_TRUE(made.ok) << c.name << " " << how << ": " << made.value.dump();
      // A decoded image is answered with its resource handle, an unsigned number.
      ASSERT_TRUE(made.value.is_number_unsigned());
      auto rid = made.value.get<std::uint32_t>();

      testing::Answer size = testing::call(app_, svc_, "size", {{"rid", rid}});
      ASSERT_TRUE(size.ok) << size.value.dump();
      EXPECT_EQ(size.value, (Json{{"width", c.width}, {"height", c.height}})) << c.name;

      testing::Answer rgba = testing::call(app_, svc_, "rgba", {{"rid", rid}});
      ASSERT_TRUE(rgba.ok) << rgba.value.dump();
      // Read as ints so the tolerance loop below can subtract without unsigned wraparound.
      auto got = rgba.value.get<std::vector<int>>();
      std::vector<int> want(c.rgba.begin(), c.rgba.end());
      // gray50 is 127 or 128 depending on ImageMagick's rounding; allow one step for that file only.
      if (std::string(c.name) == "gray.png" && got.size() == want.size())
        for (std::size_t i = 0; i < got.size(); ++i)
          if (std::abs(got[i] - want[i]) <= 1) got[i] = want[i];
      EXPECT_EQ(got, want) << c.name << " " << how;
    }
  }
}

// Each case expects the command to fail with the given piece somewhere in its error text; an empty
// piece means the call must succeed instead, as the case with an extra field shows.
TEST_F(ImageService, RefusesBadInput) {
  std::string png = convert("-size 4x4 xc:#336699", "PNG24", "ok.png");
  auto good = fs::read_file(png);
  ASSERT_TRUE(good);
  // Half the bytes keep the PNG signature and header but cut off the image data, so the format is
  // recognised and decoding then fails.
  std::string truncated = good->substr(0, good->size() / 2);
  std::ofstream(dir_ / "truncated.png", std::ios::binary) << truncated;
  std::ofstream(dir_ / "notes.txt") << "not a picture at all";
  // A header claiming 20000x4, wider than any image the service keeps (ImageMagick's own limits
  // forbid drawing it, so the width field of a real PNG is patched and its checksum redone).
  std::string wide_png = *good;
  // A PNG starts with an 8-byte signature and a 4-byte chunk length, so the first chunk's type
  // sits at offset 12 and its data at 16, where the width comes first.
  ASSERT_EQ(wide_png.substr(12, 4), "IHDR");
  const std::uint32_t wide_w = 20000;
  // Writes 20000 big-endian: shifts of 24, 16, 8 and 0 put the high byte first.
  for (int i = 0; i < 4; ++i) wide_png[16 + i] = static_cast<char>(wide_w >> (24 - 8 * i));
  // The CRC covers the 4 type bytes plus the 13 IHDR data bytes, 17 in all, so it is stored at
  // offset 12 + 17 = 29.
  std::uint32_t crc = crc32(std::string_view(wide_png).substr(12, 17));
  for (int i = 0; i < 4; ++i) wide_png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  std::string wide = (dir_ / "wide.png").string();
  std::ofstream(wide, std::ios::binary) << wide_png;
  // A directory with an image-like name makes reading fail before any decoding; only the name
  // prefix of that error is matched.
  std::filesystem::create_directory(dir_ / "folder.png");

  // The truncated file as a byte array, so from_bytes is shown to fail the same way from_path
  // does.
  Json truncated_bytes = Json::array();
  for (unsigned char c : truncated) truncated_bytes.push_back(c);

  struct Case {
    const char* command;
    Json args;
    std::string error_part;
  };
  // Values of 300 and -1 fail as bytes with their index in the message, and a string where an
  // array is expected fails on type before any decoding.
  for (const Case& c : std::vector<Case>{
           {"from_path",
            {{"path", (dir_ / "missing.png").string()}},
            "missing.png: No such file or directory (os error 2)"},
           {"from_path", {{"path", (dir_ / "folder.png").string()}}, "folder.png: "},
           {"from_path", {{"path", (dir_ / "notes.txt").string()}}, "cannot decode image"},
           {"from_path", {{"path", (dir_ / "truncated.png").string()}}, "cannot decode image"},
           {"from_path", {{"path", wide}}, "image size 20000x4 is too large"},
           {"from_path", {{"path", ""}}, "field `path` is empty"},
           {"from_path", Json::object(), "image.from_path: missing field `path`"},
           {"from_bytes", {{"bytes", truncated_bytes}}, "image.from_bytes: cannot decode image"},
           {"from_bytes", {{"bytes", Json::array()}}, "image.from_bytes: no image data"},
           {"from_bytes", {{"bytes", {137, 80, 300}}}, "field `bytes[2]`: invalid value"},
           {"from_bytes", {{"bytes", {137, -1}}}, "field `bytes[1]`"},
           {"from_bytes", {{"bytes", "iVBORw0KGgo="}}, "field `bytes`: invalid type"},
           {"new",
            {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
            "rgba has 3 bytes, but a 1x1 image needs 4"},
           {"new", {{"rgba", Json::array()}, {"width", 0}, {"height", 0}}, "image size 0x0 is empty"},
           {"new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}, {"extra", true}}, ""},
           {"new", {{"rgba", Json::array()}, {"width", 70000}, {"height", 70000}}, "too large"},
           {"new", {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}}, "field `rgba[3]`: invalid value"},
           {"new", {{"rgba", {1, 2, 3, 4}}, {"height", 1}}, "missing field `width`"},
           {"new", {{"rgba", {1, 2, 3, 4}}, {"width", -1}, {"height", 1}}, "`width`"},
           {"rgba", {{"rid", 999}}, "image.rgba: no image with handle 999"},
           {"size", {{"rid", "1"}}, "`rid`"},
           {"size", Json::object(), "missing field `rid`"},
       }) {
    testing::Answer a = testing::call(app_, svc_, c.command, c.args);
    if (c.error_part.empty()) {
      EXPECT_TRUE(a.ok) << c.command << " " << c.args.dump() << " -> " << a.value.dump();
      continue;
    }
    EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump() << " -> " << a.value.dump();
    // Errors arrive as a string; asserting that first keeps get<std::string> from throwing.
    ASSERT_TRUE(a.value.is_string());
    EXPECT_NE(a.value.get<std::string>().find(c.error_part), std::string::npos)
        << c.command << " " << c.args.dump() << " -> " << a.value.dump();
  }
}

// 24 values are 3x2 pixels of 4 bytes each, and rgba must return them unchanged and in order.
TEST_F(ImageService, NewKeepsPixelsUntilClosed) {
  std::vector<int> px{0, 1, 2, 3, 250, 251, 252, 253, 9, 8, 7, 6, 255, 0, 255, 0, 1, 1, 1, 1, 2, 2, 2, 2};
  testing::Answer made = testing::call(app_, svc_, "new", {{"rgba", px}, {"width", 3}, {"height", 2}});
  ASSERT_TRUE(made.ok) << made.value.dump();
  auto rid = made.value.get<std::uint32_t>();
  EXPECT_EQ(testing::call(app_, svc_, "size", {{"rid", rid}}).value, (Json{{"width", 3}, {"height", 2}}));
  EXPECT_EQ(testing::call(app_, svc_, "rgba", {{"rid", rid}}).value.get<std::vector<int>>(), px);

  // Closing goes through the app's resource table, not the service; afterwards the service treats
  // the handle as unknown and names the command in its error.
  ASSERT_TRUE(app_.resources().close(rid));
  testing::Answer gone = testing::call(app_, svc_, "rgba", {{"rid", rid}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value, fmt::format("image.rgba: no image with handle {}", rid));

  // A handle of another kind of resource is not an image.
  struct Other : Resource {};
  // The handle is live in the same table, but the service answers exactly as for a missing handle
  // because the resource is not an image.
  auto other = app_.resources().add(std::make_shared<Other>());
  testing::Answer wrong = testing::call(app_, svc_, "size", {{"rid", other}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value, fmt::format("image.size: no image with handle {}", other));
}

// Calls Image::from_rgba directly: the buffer must hold exactly width x height x 4 bytes, neither
// side may be zero, and besides the per-side limit kMaxImageSide the area is capped too.
TEST(Image, FromRgbaChecksSizes) {
  struct Case {
    std::size_t bytes;
    std::uint32_t w, h;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {4, 1, 1, true},
           {16 * 4, 4, 4, true},
           {3, 1, 1, false},
           {5, 1, 1, false},
           {0, 0, 1, false},
           {0, 1, 0, false},
           {0, kMaxImageSide + 1, 1, false},
           {0, kMaxImageSide, kMaxImageSide, false},  // each side fits, the area does not
           {std::size_t{kMaxImageSide} * 4, kMaxImageSide, 1, true},
       }) {
    // Every byte is 7; only the length matters here.
    auto r = Image::from_rgba(std::vector<std::uint8_t>(c.bytes, 7), c.w, c.h);
    EXPECT_EQ(r.has_value(), c.ok) << c.bytes << " bytes for " << c.w << "x" << c.h;
    if (r) {
      EXPECT_EQ((*r)->width(), c.w);
      EXPECT_EQ((*r)->height(), c.h);
      // The stored buffer keeps every byte passed in.
      EXPECT_EQ((*r)->rgba().size(), c.bytes);
    }
  }
}

}  // namespace
}  // namespace trovana::shell::services
