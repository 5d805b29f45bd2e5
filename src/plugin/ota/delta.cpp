#include "plugin/ota/delta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "app/assets/embedded.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "plugin/ota/bundle.hpp"
#include "plugin/ota/store.hpp"
#include "plugin/ota/verify.hpp"

namespace trovana::ota {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 64 * 1024;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// One byte past the listed size is enough to know a longer body is wrong.
std::size_t limit_for(std::uint64_t size) {
  return size >= std::numeric_limits<std::size_t>::max() - 1 ? std::numeric_limits<std::size_t>::max()
                                                             : static_cast<std::size_t>(size) + 1;
}

// The store's address of the file with digest `sha256`: the base with exactly one "/" after it.
std::string object_url(std::string_view files_base, std::string_view sha256) {
  while (files_base.ends_with('/')) files_base.remove_suffix(1);
  return fmt::format("{}/{}", files_base, sha256);
}

// The manifest or its signature: small, read whole, and proved against the pointer's digest.
Result<std::string> fetch_signed_part(http::Client& client, const std::string& url, std::string_view name,
                                      std::uint64_t size, std::string_view sha256,
                                      const std::function<Status()>& keep_going) {
  if (auto st = check_url_allowed(url); !st) return fail(st.error());
  std::string body;
  bool over = false;
  // The sizes and digests are those of the decoded bytes, so a host may compress on the way: a
  // manifest lists every file and shrinks to well under half.
  auto got = client.get(http::Request{.url = url,
                                      .body_limit = limit_for(size),
                                      .decode_gzip = true,
                                      .check_url = check_url_allowed,
                                      .keep_going = keep_going},
                        [&](std::string_view chunk) -> Status {
                          if (body.size() + chunk.size() > size) {
                            over = true;
                            return fail("{} is larger than announced", name);
                          }
                          body.append(chunk);
                          return {};
                        });
  if (!got) {
    if (over) return fail(got.error());
    return fail("GET {}: {}", url, got.error());
  }
  if (body.size() != size || crypto::hex_lower(crypto::sha256(body)) != sha256) {
    return fail("{} does not match latest.json", name);
  }
  return body;
}

Status finish_file(fs::UniqueFd& fd, const stdfs::path& path) {
  // As an unpacked archive's: the state names the bundle soon after the promotion.
  if (::fsync(fd.get()) != 0) return fail("{}: {}", path.string(), fs::os_error(errno));
  if (auto c = fd.close(); !c) return fail("{}: {}", path.string(), c.error());
  return {};
}

Status write_staged(const stdfs::path& path, std::string_view bytes) {
  auto fd = create_staged_file(path);
  if (!fd) return fail(fd.error());
  if (auto st = fs::write_all(fd->get(), bytes); !st) return fail("{}: {}", path.string(), st.error());
  return finish_file(*fd, path);
}

// Whether `path` holds exactly the listed bytes, read through no link.
bool holds_entry(const stdfs::path& path, const FileEntry& entry) {
  auto in = fs::open_for_reading(path, fs::FileKind::own_data);
  if (!in) return false;
  crypto::Sha256 digest;
  std::uint64_t total = 0;
  std::string buffer(kPiece, '\0');
  for (;;) {
    ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > entry.size) return false;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return total == entry.size && crypto::hex_lower(digest.finish()) == entry.sha256;
}

// Shares a file of an installed bundle with the staging directory through a hard link. Installed
// bundle directories are never written in place, so one inode can serve both; and its bytes are on
// disk already, which spares the write and the flush of a copy (most of an install's time). The
// link's directory is flushed with the others before the promotion. True: linked, and the bytes are
// the listed ones; false: nothing left at `target` (no link possible here, not a regular file, or
// other bytes), so the caller copies, which finds other bytes again and downloads the file instead.
Result<bool> link_local(const LocalFile& from, const FileEntry& entry, const stdfs::path& target) {
  const stdfs::path parent = target.parent_path();
  if (auto st = fs::create_dirs(parent); !st) return fail("{}: {}", parent.string(), st.error());
  if (::linkat(AT_FDCWD, from.path.c_str(), AT_FDCWD, target.c_str(), 0) != 0) return false;
  struct stat st {};
  // A link names the inode, not the path: a symbolic link at the source is linked as itself, and
  // refused here.
  if (::fstatat(AT_FDCWD, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      holds_entry(target, entry))
    return true;
  std::error_code ec;
  stdfs::remove(target, ec);
  if (ec) return fail("{}: {}", target.string(), fs::os_error(ec.value()));
  return false;
}

// Copies a file this device holds into the staging directory. False when the source no longer has
// the listed bytes (the file is then downloaded instead; nothing is left at `target`). Errors are
// those of writing the staged file.
Result<bool> copy_local(const LocalFile& from, const FileEntry& entry, const stdfs::path& target) {
  if (from.path.empty()) {
    auto bytes = assets::brotli_decode(from.embedded);
    if (!bytes || bytes->size() != entry.size || crypto::hex_lower(crypto::sha256(*bytes)) != entry.sha256)
      return false;
    if (auto st = write_staged(target, *bytes); !st) return fail(st.error());
    return true;
  }
  if (auto linked = link_local(from, entry, target); !linked || *linked) return linked;
  auto source = fs::open_for_reading(from.path, fs::FileKind::own_data);
  if (!source) return false;
  auto out = create_staged_file(target);
  if (!out) return fail(out.error());
  crypto::Sha256 digest;
  std::uint64_t total = 0;
  std::string buffer(kPiece, '\0');
  bool intact = true;
  for (;;) {
    ssize_t n = ::read(source->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      intact = false;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > entry.size) {
      intact = false;
      break;
    }
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    digest.update(piece);
    if (auto st = fs::write_all(out->get(), piece); !st) return fail("{}: {}", target.string(), st.error());
  }
  if (intact) intact = total == entry.size && crypto::hex_lower(digest.finish()) == entry.sha256;
  if (!intact) {
    out->reset(-1);
    std::error_code ec;
    stdfs::remove(target, ec);
    return false;
  }
  if (auto st = finish_file(*out, target); !st) return fail(st.error());
  return true;
}

// A file on its way from the store into the staging directory.
struct Incoming {
  const FileEntry* entry = nullptr;
  stdfs::path target;
  fs::UniqueFd fd;
  bool open = false;
  crypto::Sha256 digest;
  std::uint64_t received = 0;

  Status ensure_open() {
    if (open) return {};
    auto created = create_staged_file(target);
    if (!created) return fail(created.error());
    fd = std::move(*created);
    open = true;
    return {};
  }
};

}  // namespace

LocalIndex index_local_files(const LocalSources& sources) {
  LocalIndex index;
  for (const auto& dir : sources.bundle_dirs) {
    auto bytes = fs::read_file_limited(dir / "manifest.json", kMaxDeltaManifestSize, fs::FileKind::own_data);
    if (!bytes) continue;
    auto manifest = read_manifest(*bytes);
    if (!manifest) continue;
    for (const auto& e : manifest->files) {
      if (!check_file_path(e.path) || !check_sha256(e.sha256)) continue;
      index.try_emplace(e.sha256, LocalFile{.path = dir / "www" / e.path, .embedded = {}});
    }
  }
  if (sources.embedded) {
    for (const auto& f : sources.embedded->files) {
      if (!check_sha256(f.sha256)) continue;
      index.try_emplace(std::string(f.sha256), LocalFile{.path = {}, .embedded = f.compressed});
    }
  }
  return index;
}

DeltaPlan plan_delta(const std::vector<FileEntry>& files, const LocalIndex& local,
                     std::uint64_t manifest_size, std::uint64_t signature_size, std::uint64_t archive_size) {
  DeltaPlan plan;
  plan.fetch_bytes = add_saturating(manifest_size, signature_size);
  std::unordered_map<std::string_view, std::size_t> fetched;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& f = files[i];
    if (auto it = local.find(f.sha256); it != local.end()) {
      plan.copy.push_back({i, it->second});
    } else if (auto same = fetched.find(f.sha256); same != fetched.end()) {
      plan.same.push_back({i, same->second});
    } else {
      fetched.emplace(f.sha256, i);
      plan.fetch.push_back(i);
      plan.fetch_bytes = add_saturating(plan.fetch_bytes, f.size);
    }
  }
  plan.full_archive = plan.fetch_bytes > archive_size / 2;
  return plan;
}

Result<bool> install_delta(http::Client& client, const stdfs::path& ota_dir, std::string_view pointer_url,
                           const PointerBundle& bundle, std::string_view trusted_key,
                           const LocalSources& local, const std::function<Status()>& keep_going) {
  if (!bundle.delta) return fail("latest.json names no files");
  const PointerDelta& d = *bundle.delta;

  // The signed manifest first: nothing else is fetched or written before it is proved.
  auto manifest_bytes = fetch_signed_part(client, resolve_archive_url(pointer_url, d.manifest_url),
                                          "manifest.json", d.manifest_size, d.manifest_sha256, keep_going);
  if (!manifest_bytes) return fail(manifest_bytes.error());
  auto signature = fetch_signed_part(client, resolve_archive_url(pointer_url, d.signature_url),
                                     "manifest.sig", d.signature_size, d.signature_sha256, keep_going);
  if (!signature) return fail(signature.error());
  auto manifest = verify_manifest(*manifest_bytes, *signature, trusted_key);
  if (!manifest) return fail(manifest.error());
  if (auto st = manifest_matches(*manifest, bundle); !st) return fail(st.error());

  // The archive's limit on unpacked bytes holds here too.
  std::uint64_t total = add_saturating(manifest_bytes->size(), signature->size());
  for (const auto& f : manifest->files) total = add_saturating(total, f.size);
  if (total > kMaxUnpackedBytes) return fail("bundle is too large");

  DeltaPlan plan =
      plan_delta(manifest->files, index_local_files(local), d.manifest_size, d.signature_size, bundle.size);
  if (plan.full_archive) {
    log::info(kLogTarget,
              "OTA: {} of {} bytes would be downloaded file by file, downloading the full archive",
              plan.fetch_bytes, bundle.size);
    return false;
  }

  if (auto st = create_ota_dir(ota_dir); !st) return fail("{}: {}", ota_dir.string(), st.error());
  auto made = make_staging_dir(ota_dir, bundle_dir_name(bundle.bundle_version));
  if (!made) return fail(made.error());
  const stdfs::path staging = std::move(*made);
  RemoveOnExit clean_up({staging});
  if (auto st = write_staged(staging / "manifest.json", *manifest_bytes); !st) return fail(st.error());
  if (auto st = write_staged(staging / "manifest.sig", *signature); !st) return fail(st.error());
  const stdfs::path www = staging / "www";
  const auto& files = manifest->files;

  // Copies first: a file that is not what its source's manifest says joins the downloads.
  std::unordered_map<std::string_view, std::size_t> fetched;
  for (std::size_t i : plan.fetch) fetched.emplace(files[i].sha256, i);
  for (const auto& c : plan.copy) {
    auto copied = copy_local(c.from, files[c.file], www / files[c.file].path);
    if (!copied) return fail(copied.error());
    if (*copied) continue;
    if (auto it = fetched.find(files[c.file].sha256); it != fetched.end()) {
      plan.same.push_back({c.file, it->second});
    } else {
      fetched.emplace(files[c.file].sha256, c.file);
      plan.fetch.push_back(c.file);
    }
  }

  const std::string files_base = resolve_archive_url(pointer_url, d.files_url);
  std::vector<std::unique_ptr<Incoming>> incoming;
  std::vector<http::Batch::Job> jobs;
  incoming.reserve(plan.fetch.size());
  jobs.reserve(plan.fetch.size());
  for (std::size_t i : plan.fetch) {
    auto in = std::make_unique<Incoming>();
    in->entry = &files[i];
    in->target = www / files[i].path;
    Incoming* f = in.get();
    incoming.push_back(std::move(in));
    jobs.push_back(http::Batch::Job{.request = http::Request{.url = object_url(files_base, files[i].sha256),
                                                             .body_limit = limit_for(files[i].size),
                                                             .decode_gzip = true,
                                                             .check_url = check_url_allowed,
                                                             .keep_going = keep_going},
                                    .on_chunk = [f](std::string_view chunk) -> Status {
                                      f->received += chunk.size();
                                      // Never more than the manifest lists: the transfer stops at the first
                                      // byte over.
                                      if (f->received > f->entry->size)
                                        return fail("{} is larger than the manifest lists", f->entry->path);
                                      if (auto st = f->ensure_open(); !st) return st;
                                      f->digest.update(chunk);
                                      if (auto st = fs::write_all(f->fd.get(), chunk); !st)
                                        return fail("{}: {}", f->target.string(), st.error());
                                      return {};
                                    },
                                    .on_done = [f](const http::Response&) -> Status {
                                      if (f->received != f->entry->size ||
                                          crypto::hex_lower(f->digest.finish()) != f->entry->sha256)
                                        return fail("{} does not match the manifest", f->entry->path);
                                      if (auto st = f->ensure_open(); !st)
                                        return st;  // an empty file gets no chunk
                                      return finish_file(f->fd, f->target);
                                    }});
  }
  if (!jobs.empty()) {
    http::Batch batch(client.options());
    if (auto st = batch.run(jobs, kParallelObjects); !st) return fail(st.error());
  }

  // A second path with downloaded content: from the staged file, checked again as it is copied.
  for (const auto& s : plan.same) {
    auto copied = copy_local(LocalFile{.path = www / files[s.as].path, .embedded = {}}, files[s.file],
                             www / files[s.file].path);
    if (!copied) return fail(copied.error());
    if (!*copied) return fail("{} does not match the manifest", files[s.as].path);
  }

  if (auto st = promote_staged(ota_dir, staging, bundle, trusted_key); !st) return fail(st.error());
  return true;
}

Status install_bundle(http::Client& client, const stdfs::path& ota_dir, std::string_view pointer_url,
                      const PointerBundle& bundle, std::string_view trusted_key, const LocalSources& local) {
  InstallAttempt attempt;
  return install_bundle(client, ota_dir, pointer_url, bundle, trusted_key, local, attempt);
}

Status install_bundle(http::Client& client, const stdfs::path& ota_dir, std::string_view pointer_url,
                      const PointerBundle& bundle, std::string_view trusted_key, const LocalSources& local,
                      InstallAttempt& attempt) {
  std::function<Status()> keep_going;
  if (attempt.deadline) {
    keep_going = [deadline = *attempt.deadline, limit = attempt.time_limit]() -> Status {
      if (std::chrono::steady_clock::now() < deadline) return {};
      return fail("the install took longer than {} s",
                  std::chrono::ceil<std::chrono::seconds>(limit).count());
    };
  }
  if (!bundle.delta_ignored.empty()) {
    log::warn(kLogTarget, "OTA: the delta of latest.json is ignored: {}", bundle.delta_ignored);
  }
  if (bundle.delta && !attempt.archive_only) {
    auto delta = install_delta(client, ota_dir, pointer_url, bundle, trusted_key, local, keep_going);
    if (delta && *delta) return {};
    if (!delta) {
      attempt.delta_failed = true;
      log::warn(kLogTarget, "delta update failed, downloading the full archive: {}", delta.error());
    }
  }
  // Time that is up before the archive is asked for: no request at all.
  if (keep_going) {
    if (auto st = keep_going(); !st) return st;
  }
  return install_archive(client, ota_dir, pointer_url, bundle, trusted_key, keep_going);
}

}  // namespace trovana::ota
