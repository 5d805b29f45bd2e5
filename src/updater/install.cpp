#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/fs.hpp"
#include "common/paths.hpp"

namespace trovana::updater {

namespace stdfs = std::filesystem;

namespace {

Status fsync_dir(const stdfs::path& dir) {
  fs::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return fail("{}: {}", dir.string(), fs::os_error(errno));
  if (::fsync(d.get()) != 0) return fail("{}: {}", dir.string(), fs::os_error(errno));
  return {};
}

// Removes the private directory (and the backup inside it) on every way out.
struct TempDir {
  stdfs::path path;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

Result<stdfs::path> make_temp_dir(dev_t device, const std::vector<stdfs::path>& candidates) {
  bool other_device = false;
  std::optional<std::string> create_error;
  for (const auto& dir : candidates) {
    if (dir.empty()) continue;
    std::string tmpl = (dir / "trovana-update-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      // A missing cache directory must not keep the AppImage's own directory from being tried.
      create_error =
          fmt::format("cannot create a temporary directory in {}: {}", dir.string(), fs::os_error(errno));
      continue;
    }
    struct stat st {};
    if (::stat(tmpl.c_str(), &st) != 0 || st.st_dev != device) {
      ::rmdir(tmpl.c_str());
      other_device = true;
      continue;
    }
    return stdfs::path(tmpl);
  }
  if (create_error && !other_device) return fail(*create_error);
  return fail(std::string(kNotSameMount));
}

// Writes the release (or the AppImage member of the archive) to `path`, durably, with `mode`.
Status write_new_file(const stdfs::path& path, std::string_view release, mode_t mode) {
  fs::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (out.get() < 0) return fail("{}: {}", path.string(), fs::os_error(errno));

  const bool gzip = release.size() >= 3 && static_cast<unsigned char>(release[0]) == 0x1F &&
                    static_cast<unsigned char>(release[1]) == 0x8B &&
                    static_cast<unsigned char>(release[2]) == 0x08;
  if (gzip) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    if (!a) return fail("cannot read the release archive: out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    const auto archive_error = [&] {
      const char* e = archive_error_string(a.get());
      return fmt::format("cannot read the release archive: {}", e ? e : "unknown error");
    };
    if (archive_read_open_memory(a.get(), release.data(), release.size()) != ARCHIVE_OK)
      return fail(archive_error());
    bool found = false;
    for (;;) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return fail(archive_error());
      const char* name = archive_entry_pathname(entry);
      if (archive_entry_filetype(entry) != AE_IFREG || name == nullptr ||
          stdfs::path(name).extension() != ".AppImage") {
        continue;
      }
      char buffer[64 * 1024];
      for (;;) {
        const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
        if (n < 0) return fail(archive_error());
        if (n == 0) break;
        if (auto ok = fs::write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))); !ok) {
          return fail("{}: {}", path.string(), ok.error());
        }
      }
      found = true;
      break;
    }
    if (!found) return fail(std::string(kNoBinaryInArchive));
  } else if (auto ok = fs::write_all(out.get(), release); !ok) {
    return fail("{}: {}", path.string(), ok.error());
  }
  if (::fchmod(out.get(), mode) != 0) return fail("{}: {}", path.string(), fs::os_error(errno));
  if (::fsync(out.get()) != 0) return fail("{}: {}", path.string(), fs::os_error(errno));
  if (auto ok = out.close(); !ok) return fail("{}: {}", path.string(), ok.error());
  return {};
}

}  // namespace

std::vector<stdfs::path> default_temp_candidates(const stdfs::path& target) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  if (auto tmp = stdfs::temp_directory_path(ec); !ec) out.push_back(tmp);
  if (auto cache = paths::cache_home(); cache) out.push_back(*cache);
  out.push_back(target.parent_path().empty() ? stdfs::path(".") : target.parent_path());
  return out;
}

Status install_appimage(const stdfs::path& target, std::string_view release,
                        const std::vector<stdfs::path>& temp_candidates) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return fail("{}: {}", target.string(), fs::os_error(errno));

  auto dir = make_temp_dir(old.st_dev, temp_candidates);
  if (!dir) return fail(dir.error());
  TempDir temp{*dir};
  if (::chmod(temp.path.c_str(), 0700) != 0) return fail("{}: {}", temp.path.string(), fs::os_error(errno));

  // The new file is complete and on disk before the old one moves, so a failure while writing it
  // (a broken archive, a full disk) leaves the running AppImage where it was.
  const stdfs::path fresh = temp.path / "new.AppImage";
  if (auto ok = write_new_file(fresh, release, old.st_mode & 07777); !ok) return ok;

  const stdfs::path backup = temp.path / "current_app.AppImage";
  if (::rename(target.c_str(), backup.c_str()) != 0) {
    return fail("{}: {}", target.string(), fs::os_error(errno));
  }
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    const std::string err = fmt::format("{}: {}", target.string(), fs::os_error(errno));
    if (::rename(backup.c_str(), target.c_str()) != 0) {
      return fail("{}: {}", target.string(), fs::os_error(errno));
    }
    return fail(err);
  }
  const stdfs::path parent = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  // The new file itself is on disk already; a directory that cannot be flushed (some file systems
  // refuse) does not undo the replacement, so it is no reason to report a failure.
  (void)fsync_dir(parent);
  return {};
}

}  // namespace trovana::updater
