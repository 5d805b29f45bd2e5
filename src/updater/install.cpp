#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/fs.hpp"

namespace trovana::updater {

namespace stdfs = std::filesystem;

namespace {

// The new AppImage while it is written, beside the old one. Removed on every way out unless it
// has been renamed over the target.
struct TempFile {
  stdfs::path path;
  fs::UniqueFd fd;
  bool committed = false;
  ~TempFile() {
    if (!path.empty() && !committed) ::unlink(path.c_str());
  }
};

Status make_temp_file(const stdfs::path& target, TempFile& out) {
  const stdfs::path dir = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  // Hidden, so a file manager showing the directory meanwhile does not offer a half-written program;
  // named after the AppImage unless that would pass the file system's 255-byte name limit.
  const std::string name = target.filename().string();
  std::string tmpl =
      (dir / (name.size() <= 200 ? "." + name + ".update-XXXXXX" : std::string(".trovana-update-XXXXXX")))
          .string();
  // mkostemp creates the file with mode 0600: nobody else can open it while it is incomplete.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    return fail("cannot create a temporary file in {}: {}", dir.string(), fs::os_error(errno));
  }
  out.path = tmpl;
  out.fd.reset(fd);
  return {};
}

// Writes the release (or the AppImage member of the archive) to `fd`.
Status write_release(int fd, const stdfs::path& path, std::string_view release) {
  const bool gzip = release.size() >= 3 && static_cast<unsigned char>(release[0]) == 0x1F &&
                    static_cast<unsigned char>(release[1]) == 0x8B &&
                    static_cast<unsigned char>(release[2]) == 0x08;
  if (!gzip) {
    if (auto ok = fs::write_all(fd, release); !ok) return fail("{}: {}", path.string(), ok.error());
    return {};
  }
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  if (!a) return fail("cannot read the release archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  const auto archive_error = [&] {
    const char* e = archive_error_string(a.get());
    return fmt::format("cannot read the release archive: {}", e ? e : "unknown error");
  };
  if (archive_read_open_memory(a.get(), release.data(), release.size()) != ARCHIVE_OK) {
    return fail(archive_error());
  }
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
      if (n == 0) return {};
      if (auto ok = fs::write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n))); !ok) {
        return fail("{}: {}", path.string(), ok.error());
      }
    }
  }
  return fail(std::string(kNoBinaryInArchive));
}

}  // namespace

Status install_appimage(const stdfs::path& target, std::string_view release) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return fail("{}: {}", target.string(), fs::os_error(errno));

  // The new file is written complete beside the old one and then renamed over it. A directory
  // holds both names on one file system, so the rename cannot fail for crossing devices, and it
  // swaps the whole file at once: a crash or a power cut at any moment leaves the old or the new
  // AppImage at the path, never nothing. A failure before the rename leaves the old file untouched.
  TempFile fresh;
  if (auto ok = make_temp_file(target, fresh); !ok) return ok;
  if (auto ok = write_release(fresh.fd.get(), fresh.path, release); !ok) return ok;
  if (::fchmod(fresh.fd.get(), old.st_mode & 07777) != 0) {
    return fail("{}: {}", fresh.path.string(), fs::os_error(errno));
  }
  // On disk before its name replaces the old one, or a crash could leave an empty file there.
  if (::fsync(fresh.fd.get()) != 0) return fail("{}: {}", fresh.path.string(), fs::os_error(errno));
  if (auto ok = fresh.fd.close(); !ok) return fail("{}: {}", fresh.path.string(), ok.error());
  if (::rename(fresh.path.c_str(), target.c_str()) != 0) {
    return fail("{}: {}", target.string(), fs::os_error(errno));
  }
  fresh.committed = true;
  const stdfs::path parent = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  // The new file itself is on disk already; a directory that cannot be flushed (some file systems
  // refuse) does not undo the replacement, so it is no reason to report a failure.
  (void)fs::sync_dir(parent);
  return {};
}

}  // namespace trovana::updater
