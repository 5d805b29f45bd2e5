#include "plugin/ota/store.hpp"

#include <system_error>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace trovana::ota {

namespace stdfs = std::filesystem;

stdfs::path ota_dir_of(const stdfs::path& app_data_dir) {
  return app_data_dir / "ota";
}

State load_state(const stdfs::path& ota_dir) {
  auto bytes = fs::read_file(ota_dir / kStateFile);
  if (!bytes) return State{};
  auto state = read_state(*bytes);
  if (!state) return State{};
  return std::move(*state);
}

Status try_save_state(const stdfs::path& ota_dir, const State& state) {
  if (auto made = fs::create_dirs(ota_dir); !made) return made;
  return fs::write_file_atomic(ota_dir / kStateFile, ota_dir / kStateTempFile, write_state(state));
}

void save_state(const stdfs::path& ota_dir, const State& state) {
  if (auto saved = try_save_state(ota_dir, state); !saved) {
    log::error(kLogTarget, "OTA: cannot write state: {}", saved.error());
  }
}

std::set<std::string> versions_in_use(const State& state) {
  std::set<std::string> keep;
  if (state.active) keep.insert(state.active->version);
  if (state.previous) keep.insert(state.previous->version);
  if (state.pending) {
    if (const Slot* slot = std::get_if<Slot>(&*state.pending)) keep.insert(slot->version);
  }
  return keep;
}

namespace {

// Removes one entry: a real directory with its contents, anything else (a file, a link, a dangling
// link) on its own.
std::error_code remove_entry(const stdfs::path& path) {
  std::error_code ec;
  auto link_status = stdfs::symlink_status(path, ec);
  if (ec) return ec;
  bool is_link = stdfs::is_symlink(link_status);
  bool is_dir = is_link ? false : stdfs::is_directory(link_status);
  if (is_dir) {
    stdfs::remove_all(path, ec);
  } else {
    stdfs::remove(path, ec);
  }
  return ec;
}

}  // namespace

void prune(const stdfs::path& ota_dir, const std::set<std::string>& keep_versions) {
  std::set<std::string> keep_names;
  for (const auto& v : keep_versions) keep_names.insert(bundle_dir_name(v));

  std::error_code ec;
  stdfs::directory_iterator it(ota_dir, ec);
  if (ec) return;
  // Collect first: removing entries while iterating a directory stream is unspecified.
  std::vector<stdfs::path> entries;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& path : entries) {
    std::string name = text::utf8_lossy(path.filename().native());
    if (name == kStateFile || keep_names.contains(name)) continue;
    if (auto err = remove_entry(path)) {
      log::warn(kLogTarget, "OTA: cannot remove {}: {}", name, fs::os_error(err.value()));
    } else {
      log::info(kLogTarget, "OTA: removed {}", name);
    }
  }
}

}  // namespace trovana::ota
