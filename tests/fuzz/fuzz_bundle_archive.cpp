// The archive reader of bundle installs on arbitrary bytes: no crash, no hang, and whatever it
// accepts or refuses, nothing appears outside the staging directory and nothing in it but plain
// directories and regular files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugin/ota/bundle.hpp"

namespace {

namespace stdfs = std::filesystem;

// A scratch directory in the working directory (the build tree when ctest runs it), emptied at start.
const stdfs::path& root() {
  static const stdfs::path dir = [] {
    stdfs::path d = stdfs::current_path() / "fuzz_bundle_archive.scratch";
    std::error_code ec;
    stdfs::remove_all(d, ec);
    stdfs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const stdfs::path archive = root() / "in.tar.gz";
  const stdfs::path staging = root() / "ota" / ".staging-x";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  stdfs::remove_all(root() / "ota", ec);
  (void)trovana::ota::unpack_archive(archive, staging);

  for (const auto& e : stdfs::directory_iterator(root())) {
    auto name = e.path().filename().string();
    if (name != "in.tar.gz" && name != "ota") std::abort();
  }
  if (stdfs::exists(root() / "ota")) {
    for (const auto& e : stdfs::directory_iterator(root() / "ota")) {
      if (e.path().filename() != ".staging-x") std::abort();
    }
  }
  if (stdfs::exists(staging)) {
    for (auto it = stdfs::recursive_directory_iterator(staging); it != stdfs::recursive_directory_iterator();
         ++it) {
      auto st = it->symlink_status();
      if (!stdfs::is_directory(st) && !stdfs::is_regular_file(st)) std::abort();
    }
  }
  stdfs::remove_all(root() / "ota", ec);
  return 0;
}
