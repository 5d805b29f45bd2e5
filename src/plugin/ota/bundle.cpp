#include "plugin/ota/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "plugin/ota/store.hpp"

namespace trovana::ota {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kArchiveReadBuffer = 32 * 1024;
constexpr std::size_t kCopyPiece = 8192;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_error(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown archive error";
}

}  // namespace

Utf8ArchiveNames::Utf8ArchiveNames() {
  utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8_) previous_ = ::uselocale(utf8_);
}

Utf8ArchiveNames::~Utf8ArchiveNames() {
  if (!utf8_) return;
  ::uselocale(previous_);
  ::freelocale(utf8_);
}

std::string archive_entry_name(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return text::utf8_lossy(utf8);
  // Bytes that convert to no UTF-8 (a raw name that is not UTF-8): as they are, made valid.
  const char* raw = archive_entry_pathname(entry);
  return text::utf8_lossy(raw ? std::string_view(raw) : std::string_view());
}

std::string staging_dir_name(std::string_view dir_name) {
  return fmt::format(".staging-{}", dir_name);
}

Result<stdfs::path> make_staging_dir(const stdfs::path& ota_dir, std::string_view dir_name) {
  std::string name = (ota_dir / (staging_dir_name(dir_name) + "-XXXXXX")).string();
  if (!::mkdtemp(name.data())) return fail("{}: {}", name, fs::os_error(errno));
  return stdfs::path(name);
}

Result<std::pair<stdfs::path, fs::UniqueFd>> make_download_file(const stdfs::path& ota_dir,
                                                                std::string_view dir_name) {
  constexpr std::string_view kSuffix = ".tar.gz";
  std::string name = (ota_dir / fmt::format(".download-{}-XXXXXX{}", dir_name, kSuffix)).string();
  fs::UniqueFd fd(::mkostemps(name.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC));
  if (fd.get() < 0) return fail("{}: {}", name, fs::os_error(errno));
  return std::pair{stdfs::path(name), std::move(fd)};
}

RemoveOnExit::~RemoveOnExit() {
  std::error_code ec;
  for (const auto& p : paths_) stdfs::remove_all(p, ec);
}

Result<fs::UniqueFd> create_staged_file(const stdfs::path& path) {
  const stdfs::path parent = path.parent_path();
  if (auto st = fs::create_dirs(parent); !st) return fail("{}: {}", parent.string(), st.error());
  // Never write into a file that exists: a staging directory may hold hard links to the files of
  // installed bundles (a file-by-file install), and truncating one would empty a served file.
  fs::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.get() < 0) return fail("{}: {}", path.string(), fs::os_error(errno));
  return out;
}

Status promote_staged(const stdfs::path& ota_dir, const stdfs::path& staging, const PointerBundle& bundle,
                      std::string_view trusted_key) {
  // The names inside the staging directory must be on disk before it is renamed into place.
  {
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(staging, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        if (auto st = fs::sync_dir(it->path()); !st) return st;
      }
    }
    if (ec) return fail("{}: {}", staging.string(), fs::os_error(ec.value()));
    if (auto st = fs::sync_dir(staging); !st) return st;
  }
  auto verified = verify_bundle(staging, trusted_key);
  if (!verified) return fail(verified.error());
  if (auto st = manifest_matches(*verified, bundle); !st) return st;

  // Promote. A directory of the same name can only be an earlier copy that the check found unusable.
  const stdfs::path target = ota_dir / bundle_dir_name(bundle.bundle_version);
  {
    std::error_code ec;
    stdfs::remove_all(target, ec);
  }
  if (::rename(staging.c_str(), target.c_str()) != 0)
    return fail("{}: {}", target.string(), fs::os_error(errno));
  // Only then may the state name the bundle: after a power cut the directory must be there.
  if (auto st = fs::sync_dir(ota_dir); !st) return st;
  return {};
}

Status check_url_allowed(std::string_view url) {
  auto refuse = [&] { return fail("refusing URL {} (https only)", url); };
  auto u = url::parse(url);
  // No user part anywhere: "https://bundles.example@evil.example/" goes to evil.example.
  if (!u || u->userinfo || !u->host || u->host->empty()) return refuse();
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && (*u->host == "localhost" || *u->host == "127.0.0.1")) return {};
  return refuse();
}

std::string resolve_archive_url(std::string_view pointer_url, std::string_view bundle_url) {
  if (bundle_url.starts_with("https://") || bundle_url.starts_with("http://")) return std::string(bundle_url);
  std::string_view base = pointer_url.substr(0, pointer_url.find_first_of("?#"));
  auto slash = base.rfind('/');
  if (slash != std::string_view::npos) base = base.substr(0, slash);
  while (bundle_url.starts_with("./")) bundle_url.remove_prefix(2);
  return fmt::format("{}/{}", base, bundle_url);
}

Status manifest_matches(const Manifest& m, const PointerBundle& b) {
  if (m.bundle_version != b.bundle_version || m.created_at != b.created_at ||
      m.native_api_level != b.native_api_level || m.max_native_api_level != b.max_native_api_level ||
      m.min_native_version != b.min_native_version) {
    return fail("manifest does not match latest.json");
  }
  return {};
}

Status unpack_archive(const stdfs::path& archive_path, const stdfs::path& staging) {
  // Before the reader exists: it picks its name conversions when it is made.
  Utf8ArchiveNames utf8_names;
  auto opened = fs::open_for_reading(archive_path, fs::FileKind::own_data);
  if (!opened) return fail("{}: {}", archive_path.string(), opened.error());
  fs::UniqueFd fd = std::move(*opened);

  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return fail("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd.get(), kArchiveReadBuffer) != ARCHIVE_OK) {
    return fail("archive: {}", archive_error(a.get()));
  }

  std::uint64_t total = 0;
  bool first = true;
  std::string buffer(kCopyPiece, '\0');
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning (e.g. a raw name that is not UTF-8) still gives a usable entry; the name rules
    // below judge it.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail("archive: {}", archive_error(a.get()));
    if (first) {
      // An uncompressed tar file would be read just as well; the format is gzip, so refuse it.
      if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return fail("archive: not gzip-compressed");
      first = false;
    }

    std::string path = archive_entry_name(entry);
    while (!path.empty() && path.back() == '/') path.pop_back();

    const auto type = archive_entry_filetype(entry);
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    if (type == AE_IFDIR && !hard_link) continue;
    if (type != AE_IFREG || hard_link) return fail("archive entry {} is not a file", path);

    bool allowed = path == "manifest.json" || path == "manifest.sig";
    if (!allowed && path.starts_with("www/"))
      allowed = check_file_path(std::string_view(path).substr(4)).has_value();
    if (!allowed) return fail("unexpected archive entry {}", path);

    const std::uint64_t declared =
        archive_entry_size_is_set(entry)
            ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)))
            : 0;
    if (declared > kMaxUnpackedBytes || total + declared > kMaxUnpackedBytes)
      return fail("archive is too large");
    total += declared;

    auto created = create_staged_file(staging / path);
    if (!created) return fail(created.error());
    fs::UniqueFd out = std::move(*created);
    std::uint64_t written = 0;
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        if (n == ARCHIVE_WARN) continue;
        return fail("{}: {}", path, archive_error(a.get()));
      }
      if (auto st = fs::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !st) {
        return fail("{}: {}", path, st.error());
      }
      written += static_cast<std::uint64_t>(n);
    }
    // A sparse entry that ends in a hole yields no data for it; the file still has its full size.
    if (written < declared && ::ftruncate(out.get(), static_cast<off_t>(declared)) != 0) {
      return fail("{}: {}", path, fs::os_error(errno));
    }
    // The state names this bundle soon after the promotion: its files must survive a power cut.
    if (::fsync(out.get()) != 0) return fail("{}: {}", path, fs::os_error(errno));
    if (auto c = out.close(); !c) return fail("{}: {}", path, c.error());
  }
  if (first) {
    // No entry at all: still make sure the input was gzip, so the error names the real problem.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return fail("archive: not gzip-compressed");
  }
  return {};
}

Status install_archive(http::Client& client, const stdfs::path& ota_dir, std::string_view pointer_url,
                       const PointerBundle& bundle, std::string_view trusted_key,
                       const std::function<Status()>& keep_going) {
  const std::string url = resolve_archive_url(pointer_url, bundle.url);
  if (auto st = check_url_allowed(url); !st) return st;

  if (auto st = create_ota_dir(ota_dir); !st) return fail("{}: {}", ota_dir.string(), st.error());

  // Names of this install's own, made exclusively: two installers of one version (where the
  // directory lock does not hold) never write into each other's files.
  const std::string name = bundle_dir_name(bundle.bundle_version);
  auto made = make_download_file(ota_dir, name);
  if (!made) return fail(made.error());
  const stdfs::path download = std::move(made->first);
  fs::UniqueFd file = std::move(made->second);
  RemoveOnExit clean_up_download({download});

  // Download: one byte over the announced size is enough to know the archive is too large.
  const std::size_t limit = bundle.size >= std::numeric_limits<std::size_t>::max() - 1
                                ? std::numeric_limits<std::size_t>::max()
                                : static_cast<std::size_t>(bundle.size) + 1;
  crypto::Sha256 digest;
  std::uint64_t received = 0;
  std::string own_error;  // errors of the writer side are reported without the "GET" prefix
  const http::Request request{
      .url = url, .body_limit = limit, .check_url = check_url_allowed, .keep_going = keep_going};
  auto got =
      client.get(request, [&](std::string_view chunk) -> Status {
        received += chunk.size();
        if (received > bundle.size) {
          own_error = "archive is larger than announced";
          return fail(own_error);
        }
        digest.update(chunk);
        if (auto st = fs::write_all(file.get(), chunk); !st) {
          own_error = fmt::format("{}: {}", download.string(), st.error());
          return fail(own_error);
        }
        return {};
      });
  if (!got) {
    if (!own_error.empty()) return fail(own_error);
    return fail("GET {}: {}", url, got.error());
  }
  if (::fsync(file.get()) != 0) return fail("{}: {}", download.string(), fs::os_error(errno));
  const auto sum = digest.finish();
  if (received != bundle.size || crypto::hex_lower(sum) != bundle.sha256) {
    return fail("archive does not match latest.json");
  }
  if (auto c = file.close(); !c) return fail("{}: {}", download.string(), c.error());

  // Unpack into a fresh staging directory.
  auto staging = make_staging_dir(ota_dir, name);
  if (!staging) return fail(staging.error());
  RemoveOnExit clean_up_staging({*staging});
  if (auto st = unpack_archive(download, *staging); !st) return st;

  return promote_staged(ota_dir, *staging, bundle, trusted_key);
}

}  // namespace trovana::ota
