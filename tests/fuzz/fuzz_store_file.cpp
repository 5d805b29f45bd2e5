// The settings store's file reader on any file content: no crash; a file opens only when it holds
// one JSON object (the program's own strict reading as the judge), the defaults merge the way the
// options say, and what the store then saves opens again as the same table.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "desktop/store.hpp"

namespace {
using trovana::json::Json;

// One directory per process, removed at exit; in memory when it can be, as every save syncs.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    dir = base / ("fuzz-store-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const std::filesystem::path& store_path() {
  static const Scratch scratch;
  static const std::filesystem::path path = scratch.dir / "settings.json";
  return path;
}

Json table(const trovana::desktop::Store& store) {
  Json out = Json::object();
  for (auto& [k, v] : store.entries()) out[k] = v;
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trovana::desktop;
  if (size < 1) return 0;
  // The first byte picks the options: no defaults, defaults under the file, defaults over it.
  const int mode = data[0] % 3;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto& path = store_path();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size()));

  StoreOptions options;
  options.auto_save = std::nullopt;
  const Json defaults = {{"theme", "dark"}, {"volume", 3}};
  if (mode > 0) options.defaults = defaults;
  options.override_defaults = mode == 2;

  auto store = Store::open(path, options, nullptr, nullptr);
  auto parsed = trovana::json::parse_strict(text);
  const bool object = parsed && parsed->is_object();
  if (store.has_value() != object) std::abort();
  if (!store) return 0;

  Json expected = *parsed;
  if (mode == 1) {
    expected = defaults;
    for (auto& [k, v] : parsed->items()) expected[k] = v;
  } else if (mode == 2) {
    for (auto& [k, v] : defaults.items()) expected[k] = v;
  }
  if (table(**store) != expected) std::abort();

  if (!(*store)->save()) std::abort();
  (*store)->close();
  options.defaults.reset();
  auto again = Store::open(path, options, nullptr, nullptr);
  if (!again || table(**again) != expected) std::abort();
  (*again)->close();
  return 0;
}
