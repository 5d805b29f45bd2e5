/*
 * Builds, signs and checks over-the-air web bundles. pack lists a www directory, hashes each file
 * into a manifest and signs its compact JSON with Ed25519. It then writes a gzip-compressed pax
 * tar and fills a content-addressed files/ store and a <version>/ directory beside it for delta
 * installs. describe_archive and describe_delta read the manifest back out of an archive and
 * describe the archive, and the delta files beside it, as pointer records; pointer_json and
 * signed_pointer turn those into a signed latest.json. verify_published reads latest.json from a
 * directory, finds the archive and delta files where their URLs resolve, and verifies both the
 * unpacked archive and a bundle reassembled from the store. Archives, objects and gzip variants
 * are written under temporary names and renamed into place, so a stopped run leaves the old file
 * or the whole new one.
 */
#include "publish/publish.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "plugin/ota/bundle.hpp"
#include "plugin/ota/check.hpp"
#include "plugin/ota/verify.hpp"

namespace trovana::publish {

namespace stdfs = std::filesystem;

namespace {

// Deleter so that PkeyPtr frees an OpenSSL key with EVP_PKEY_free on every return path of the key
// functions below.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Parses a PEM private key with no password callback or callback data, and accepts only Ed25519.
// Text that is not PEM, or a key of any other type, is an error rather than a key that could be
// used for signing.
Result<PkeyPtr> read_private_key(std::string_view pem) {
  // The memory BIO reads straight from `pem`, so `pem` must stay alive while the key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail("not a PEM private key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail("not an Ed25519 private key");
  return key;
}

// Ed25519 public keys are 32 raw bytes, so any other reported length is an error. The result is
// those 32 bytes in base64.
Result<std::string> raw_public_b64(EVP_PKEY* key) {
  std::uint8_t raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != 32)
    return fail("cannot read the public key");
  return crypto::base64_encode(std::span<const std::uint8_t>(raw, len));
}

// Turns libarchive's last error into text, with a fixed fallback when the library has none, so
// fail() never receives a null pointer.
std::string archive_error(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown archive error";
}

// Deleters that let unique_ptr own libarchive readers, writers and entries, so each is freed on
// every early return.
struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// A file name for an error text: quoted, with every byte that is not part of valid UTF-8 written as
// \xHH so that the message itself stays readable text.
std::string quoted_name(std::string_view bytes) {
  // Runs of valid UTF-8 collect in `valid` and are quoted together by flush(). An escaped byte
  // therefore splits the name into quoted pieces, joined without their own quote marks.
  std::string out = "\"";
  std::string valid;
  // Only the text between the first and last character of text::quoted's result goes into `out`,
  // so every piece shares the single pair of quotes added here.
  auto flush = [&] {
    if (valid.empty()) return;
    auto q = text::quoted(valid);
    out += q.substr(1, q.size() - 2);
    valid.clear();
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // Expected sequence length from the lead byte: 0x00–0x7F gives 1, 0xC0–0xDF gives 2, 0xE0–0xEF
    // gives 3 and 0xF0–0xF7 gives 4. Continuation bytes 0x80–0xBF and bytes 0xF8 and above give 0,
    // and a 0 is always escaped.
    const std::size_t len = lead < 0x80           ? 1
                            : (lead >> 5) == 0x6  ? 2
                            : (lead >> 4) == 0xe  ? 3
                            : (lead >> 3) == 0x1e ? 4
                                                  : 0;
    // The candidate sequence must fit in what is left and pass the UTF-8 check. Example: the bytes
    // 61 FF 62 keep a, escape FF as \xFF and keep b.
    if (len != 0 && i + len <= bytes.size() && text::is_valid_utf8(bytes.substr(i, len))) {
      valid.append(bytes.substr(i, len));
      i += len;
    } else {
      flush();
      // Only the lead byte is escaped, and i moves on by one. A broken pair C3 41 therefore gives
      // \xC3 followed by a plain A, since 41 is then read as its own valid byte.
      out += fmt::format("\\x{:02X}", lead);
      ++i;
    }
  }
  flush();
  return out + "\"";
}

// Writes one regular-file header of `size` bytes, then lets `write_data` supply the body. The
// callback must write exactly `size` bytes, because the header has already fixed the length. Every
// entry gets mode 0644 and time 0, so the same files give the same headers.
Status add_entry(archive* a, const std::string& name, std::uint64_t size,
                 const std::function<Status()>& write_data) {
  std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
  // Names are UTF-8 already (the manifest holds them) and go in as such; the pax writer stores them
  // as UTF-8. A name the writer cannot take is an error, not a guess.
  if (!archive_entry_update_pathname_utf8(e.get(), name.c_str()))
    return fail("{}: cannot store this name in the archive", quoted_name(name));
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
  archive_entry_set_mtime(e.get(), 0, 0);  // reproducible archives
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) return fail("{}: {}", name, archive_error(a));
  return write_data();
}

// A short write is an error. archive_write_data returns the count it accepted, and anything less
// than the whole piece is reported under the entry name.
Status write_bytes(archive* a, const std::string& name, std::string_view bytes) {
  if (archive_write_data(a, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size())) {
    return fail("{}: {}", name, archive_error(a));
  }
  return {};
}

// Streams a file into the archive in 64 KiB pieces.
Status write_file(archive* a, const std::string& name, const stdfs::path& path, std::uint64_t size) {
  // Reads until `size` bytes have gone out, where `size` is the length recorded when the file was
  // listed. A file that grew is cut at `size` so its body matches the header, and one that shrank
  // fails.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("{}: {}", path.string(), fs::os_error(errno));
  std::vector<char> buf(65536);
  std::uint64_t done = 0;
  Status result;
  while (done < size) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // EINTR repeats the read. Any other error, or end of file before `size`, stops the loop with
    // an error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = fail("{}: {}", path.string(), n < 0 ? fs::os_error(errno) : "file shrank while being packed");
      break;
    }
    // Example: with size 100000 the first piece is 65536 and the second at most 34464, even if
    // read returns a full buffer.
    auto piece = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size - done);
    if (auto st = write_bytes(a, name, std::string_view(buf.data(), piece)); !st) {
      result = st;
      break;
    }
    done += piece;
  }
  ::close(fd);
  // The descriptor has been closed on both the success path and the break paths by the time the
  // result is returned.
  return result;
}

// A file created next to `final`, under a hidden name of its own, that becomes `final` by one
// rename when complete and is removed on every other way out.
class TempFile {
 public:
  static Result<TempFile> create_beside(const stdfs::path& final) {
    // A bare file name has no parent path, so its temporary goes in the current directory, which
    // is where the relative final name lies too.
    const stdfs::path dir = final.has_parent_path() ? final.parent_path() : stdfs::path(".");
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto path = dir / fmt::format(".{}.tmp-{}-{}", final.filename().string(), ::getpid(), attempt);
      // 0666 less the umask, as the archive would get if written in place.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd >= 0) return TempFile(std::move(path), fd);
      if (errno != EEXIST) return fail("{}: {}", path.string(), fs::os_error(errno));
    }
    return fail("{}: no free temporary name beside it", final.string());
  }
  // The moved-from object is left with fd -1 and an empty path, so its destructor neither closes
  // nor unlinks what the new object now owns.
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {
    o.path_.clear();
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  // A TempFile that was never committed closes its descriptor and deletes its file. After commit
  // the path is empty, so the renamed file is left alone.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const stdfs::path& path() const { return path_; }

  // Flushes, closes and renames the file to `final`.
  Status commit(const stdfs::path& final) {
    // fsync runs before the rename, so the data reaches the disk before the new name appears. fd_
    // is taken before close, so the destructor never closes it a second time, even if close fails.
    if (::fsync(fd_) != 0) return fail("{}: {}", path_.string(), fs::os_error(errno));
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail("{}: {}", path_.string(), fs::os_error(errno));
    // A failed rename leaves path_ set, so the destructor removes the temporary file and `final`
    // keeps what it held before.
    if (::rename(path_.c_str(), final.c_str()) != 0)
      return fail("{}: {}", final.string(), fs::os_error(errno));
    path_.clear();
    return {};
  }

 private:
  // Only create_beside builds a TempFile, so each instance owns a file that it created itself with
  // O_EXCL.
  TempFile(stdfs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  stdfs::path path_;
  int fd_ = -1;
};

// One file of the www directory. `path` is its name in the manifest and the archive, `source` is
// where it is read from, and `size` is its length when it was listed.
struct WebFile {
  std::string path;  // relative, "/"-separated
  stdfs::path source;
  std::uint64_t size;
};

// Walks `www` recursively and returns its regular files sorted by relative path. It fails on any
// iteration or status error, on a link or special file, on a name that is not UTF-8 or that
// ota::check_file_path refuses, and when there is no top-level index.html.
Result<std::vector<WebFile>> list_web_files(const stdfs::path& www) {
  std::error_code ec;
  if (!stdfs::is_directory(www, ec)) return fail("{}: not a directory", www.string());
  std::vector<WebFile> files;
  // The iterator and increment take an error code, so an unreadable tree becomes a failure instead
  // of an exception. ec is checked at the top of each pass, right after increment.
  stdfs::recursive_directory_iterator it(www, ec), end;
  if (ec) return fail("{}: {}", www.string(), ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("{}: {}", www.string(), ec.message());
    const auto& entry = *it;
    // symlink_status does not follow links. A link, even one to a directory or to a regular file,
    // is therefore neither of those here and fails below.
    auto status = entry.symlink_status(ec);
    if (ec) return fail("{}: {}", entry.path().string(), ec.message());
    if (stdfs::is_directory(status)) continue;
    // The program refuses links and special files in an archive, so refuse them here already.
    if (!stdfs::is_regular_file(status)) return fail("{}: not a regular file", entry.path().string());
    // generic_string uses '/' separators, so <www>/css/a.css becomes css/a.css.
    std::string rel = stdfs::relative(entry.path(), www).generic_string();
    // The manifest is JSON and the program reads archive names as UTF-8.
    if (!text::is_valid_utf8(rel))
      return fail("file name {} is not valid UTF-8", quoted_name(entry.path().string()));
    if (auto st = ota::check_file_path(rel); !st) return fail("{}: {}", entry.path().string(), st.error());
    files.push_back({rel, entry.path(), static_cast<std::uint64_t>(entry.file_size())});
  }
  // Sorted by the bytes of the path, so the manifest and archive order do not depend on the order
  // in which the file system lists entries.
  std::sort(files.begin(), files.end(), [](const WebFile& a, const WebFile& b) { return a.path < b.path; });
  // Only a top-level index.html counts; sub/index.html does not.
  if (std::none_of(files.begin(), files.end(), [](const WebFile& f) { return f.path == "index.html"; })) {
    return fail("{}: has no index.html", www.string());
  }
  return files;
}

// Hashes a whole file in 64 KiB reads and returns the SHA-256 as lowercase hex. A read error saves
// errno before close, so the reported error is that of the read.
Result<std::string> file_sha256(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("{}: {}", path.string(), fs::os_error(errno));
  crypto::Sha256 h;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail("{}: {}", path.string(), fs::os_error(e));
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  auto d = h.finish();
  return crypto::hex_lower(d);
}

// Copies `source` to `fd` in 64 KiB pieces; the bytes copied and their SHA-256.
struct Copied {
  std::uint64_t size = 0;
  std::string sha256;
};
// Reads `source` to its end rather than up to a known size, so the result reports what the file
// held at copy time, and the caller compares that with what it expects. `dest` appears only in
// error text. UniqueFd closes the source on every return.
Result<Copied> copy_hashing(const stdfs::path& source, int fd, const stdfs::path& dest) {
  fs::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail("{}: {}", source.string(), fs::os_error(errno));
  crypto::Sha256 h;
  std::vector<char> buf(65536);
  Copied out;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("{}: {}", source.string(), fs::os_error(errno));
    if (n == 0) break;
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    h.update(piece);
    out.size += piece.size();
    if (auto st = fs::write_all(fd, piece); !st) return fail("{}: {}", dest.string(), st.error());
  }
  out.sha256 = crypto::hex_lower(h.finish());
  return out;
}

// Whether `path` is a regular file (not a link to one) of `size` bytes whose SHA-256 is `sha256`.
bool holds(const stdfs::path& path, std::uint64_t size, std::string_view sha256) {
  // A link, a special file or a status error counts as not holding, so put_object replaces it. The
  // size is compared before hashing, so an object of the wrong size is rejected without being
  // read.
  std::error_code ec;
  if (!stdfs::is_regular_file(stdfs::symlink_status(path, ec)) || ec) return false;
  if (stdfs::file_size(path, ec) != size || ec) return false;
  auto digest = file_sha256(path);
  // A file that cannot be read also counts as not holding.
  return digest && *digest == sha256;
}

// The gzip stream of `bytes` (level 9, no time stamp, so the same bytes give the same stream).
Result<std::string> gzip_of(std::string_view bytes) {
  // libarchive's raw format writes the data of a single entry with no archive headers, so the
  // output is a plain gzip stream of `bytes`.
  std::string out;
  std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_raw(a.get());
  // With one byte per last block, no zero padding follows the compressed stream.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  archive_write_set_filter_option(a.get(), "gzip", "compression-level", "9");
  archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr);
  // Output callback: appends each block to the string `out`, which is passed as client data, and
  // reports the whole block as taken.
  auto write = [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open2(a.get(), &out, nullptr, write, nullptr, nullptr) != ARCHIVE_OK)
    return fail("gzip: {}", archive_error(a.get()));
  std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
  // Empty input skips the data write and produces only the header. The stream is complete only
  // after archive_write_close has flushed the gzip trailer.
  if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
      (!bytes.empty() &&
       archive_write_data(a.get(), bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size())) ||
      archive_write_close(a.get()) != ARCHIVE_OK) {
    return fail("gzip: {}", archive_error(a.get()));
  }
  return out;
}

// What a gzip stream decodes to, up to `limit` bytes (more is an error).
Result<std::string> gunzip(std::string_view stream, std::uint64_t limit) {
  // The raw format also reads input that has no compression filter, so the filter code is checked
  // after the header to refuse plain bytes.
  std::unique_ptr<archive, ArchiveReadFree> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  if (archive_read_open_memory(a.get(), stream.data(), stream.size()) != ARCHIVE_OK)
    return fail(archive_error(a.get()));
  archive_entry* e = nullptr;
  if (archive_read_next_header(a.get(), &e) != ARCHIVE_OK) return fail(archive_error(a.get()));
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return fail("not gzip data");
  std::string out;
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n < 0) return fail(archive_error(a.get()));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size is checked after each read, so at most one extra 64 KiB buffer beyond `limit` is
    // held before failing. A stream that decodes to exactly `limit` bytes passes.
    if (out.size() > limit) return fail("decodes to more than {} bytes", limit);
  }
  return out;
}

// Keeps `path` + ".gz" the gzip stream of `bytes` where that is smaller, for hosts that send it to
// clients offering gzip (as nginx's gzip_static does): a variant there that decodes to exactly
// `bytes` is kept, a wrong one replaced, and one that would not be smaller removed, since a host
// would send it in place of the file. True when a variant was written.
Result<bool> put_gzip_variant(const stdfs::path& path, std::string_view bytes) {
  // The variant's name is `path` plus ".gz", so files/<sha256> becomes files/<sha256>.gz.
  const stdfs::path variant = stdfs::path(path.string() + ".gz");
  std::error_code ec;
  // Only a regular file is considered for keeping. It must be smaller than `bytes` and decode,
  // with a cap of bytes.size(), to exactly `bytes`. A link, an unreadable file or any mismatch is
  // rebuilt below.
  if (stdfs::is_regular_file(stdfs::symlink_status(variant, ec))) {
    auto old = fs::read_file(variant);
    if (old && old->size() < bytes.size()) {
      auto decoded = gunzip(*old, bytes.size());
      if (decoded && *decoded == bytes) return false;
    }
  }
  auto packed = gzip_of(bytes);
  if (!packed) return fail("{}: {}", variant.string(), packed.error());
  // When compression does not make the data smaller, as with small files whose gzip header and
  // trailer outweigh the saving, any file or link at the variant's name is deleted and false is
  // returned.
  if (packed->size() >= bytes.size()) {
    if (stdfs::exists(stdfs::symlink_status(variant, ec)) && ::unlink(variant.c_str()) != 0)
      return fail("{}: {}", variant.string(), fs::os_error(errno));
    return false;
  }
  // The new variant is built under a temporary name and then renamed over whatever was at
  // `variant`, whether a link or a file.
  auto temp = TempFile::create_beside(variant);
  if (!temp) return fail(temp.error());
  if (auto st = fs::write_all(temp->fd(), *packed); !st) return fail("{}: {}", temp->path().string(), st.error());
  if (auto st = temp->commit(variant); !st) return fail(st.error());
  return true;
}

// Puts the bytes of `source` into the store as files/<sha256>, unless an object with exactly those
// bytes is already there. A wrong object (or a link) is replaced, never written through; the new
// one appears by one rename, so a host syncing the directory never sees half an object. The
// source is checked on the way against its manifest entry: an object is only ever the content
// its name says. True when an object was written.
Result<bool> put_object(const stdfs::path& files_dir, const ota::FileEntry& entry, const stdfs::path& source) {
  // The object is named by the manifest's digest, so two paths with equal content map to the same
  // object.
  const auto target = files_dir / entry.sha256;
  if (holds(target, entry.size, entry.sha256)) return false;
  auto temp = TempFile::create_beside(target);
  if (!temp) return fail(temp.error());
  // The copy is hashed as it is written, and commit runs only when both size and digest equal the
  // manifest entry. Otherwise TempFile's destructor removes the partial copy.
  auto copied = copy_hashing(source, temp->fd(), temp->path());
  if (!copied) return fail(copied.error());
  if (copied->size != entry.size || copied->sha256 != entry.sha256)
    return fail("{}: changed while being packed", source.string());
  if (auto st = temp->commit(target); !st) return fail(st.error());
  return true;
}

// manifest.json and manifest.sig of an archive, as stored.
Result<ArchivedManifest> read_manifest_entries(const stdfs::path& archive_path) {
  ota::Utf8ArchiveNames utf8_names;
  std::unique_ptr<archive, ArchiveReadFree> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // The archive is opened as a tar with gzip decompression enabled and read in 32 KiB blocks.
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 32768) != ARCHIVE_OK) {
    return fail("{}: {}", archive_path.string(), archive_error(a.get()));
  }
  std::optional<std::string> manifest, signature;
  archive_entry* e = nullptr;
  // Reading stops once both entries have been seen, so the rest of a large archive is not scanned.
  // Other entries are skipped without their data being read. A second manifest.json seen before
  // manifest.sig replaces the first.
  while (!manifest || !signature) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail("{}: {}", archive_path.string(), archive_error(a.get()));
    const auto name = ota::archive_entry_name(e);
    auto* slot = name == "manifest.json" ? &manifest : name == "manifest.sig" ? &signature : nullptr;
    if (!slot) continue;
    std::string text;
    char buf[8192];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return fail("{}: {}", archive_path.string(), archive_error(a.get()));
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Each entry is checked against ota::kMaxUnpackedBytes as it grows, so an oversized entry
      // fails before it is read whole.
      if (text.size() > ota::kMaxUnpackedBytes) return fail("{}: {} is too large", archive_path.string(), name);
    }
    *slot = std::move(text);
  }
  if (!manifest) return fail("{}: no manifest.json in the archive", archive_path.string());
  if (!signature) return fail("{}: no manifest.sig in the archive", archive_path.string());
  return ArchivedManifest{std::move(*manifest), std::move(*signature)};
}

// Same rule as create_beside: a bare file name lies in ".".
stdfs::path directory_of(const stdfs::path& file) {
  return file.has_parent_path() ? file.parent_path() : stdfs::path(".");
}

// Keys are the camelCase JSON names. Optional fields are left out when unset rather than written
// as null. Files keep the order of m.files, which pack has sorted by path.
json::Json manifest_to_json(const ota::Manifest& m) {
  json::Json j;
  j["schema"] = m.schema;
  j["bundleVersion"] = m.bundle_version;
  j["createdAt"] = m.created_at;
  if (m.commit) j["commit"] = *m.commit;
  j["appVersion"] = m.app_version;
  j["nativeApiLevel"] = m.native_api_level;
  if (m.max_native_api_level) j["maxNativeApiLevel"] = *m.max_native_api_level;
  if (m.min_native_version) j["minNativeVersion"] = *m.min_native_version;
  j["files"] = json::Json::array();
  for (const auto& f : m.files) {
    json::Json e;
    e["path"] = f.path;
    e["sha256"] = f.sha256;
    e["size"] = f.size;
    j["files"].push_back(std::move(e));
  }
  return j;
}

}  // namespace

// Makes a fresh Ed25519 key and returns it both as PEM text, written with no cipher and therefore
// unencrypted, and as the base64 raw public key.
Result<KeyPair> generate_key() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return fail("cannot generate an Ed25519 key");
  }
  PkeyPtr key(raw);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("cannot write the private key");
  }
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into private_pem
  // before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  KeyPair pair;
  pair.private_pem.assign(data, static_cast<size_t>(len));
  auto pub = raw_public_b64(key.get());
  if (!pub) return fail(pub.error());
  pair.public_b64 = *pub;
  return pair;
}

// Parses and checks the key the same way sign does, then returns its raw public key in base64.
Result<std::string> public_key_of(std::string_view private_pem) {
  auto key = read_private_key(private_pem);
  if (!key) return fail(key.error());
  return raw_public_b64(key->get());
}

// Signs `message` exactly as given and returns the 64-byte Ed25519 signature in base64. A key that
// is not Ed25519 fails in read_private_key before any context is created.
Result<std::string> sign(std::string_view private_pem, std::string_view message) {
  auto key = read_private_key(private_pem);
  if (!key) return fail(key.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::uint8_t sig[64];
  size_t sig_len = sizeof sig;
  // Pure Ed25519: no digest, the whole message goes in at once.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      sig_len != 64) {
    return fail("cannot sign");
  }
  return crypto::base64_encode(std::span<const std::uint8_t>(sig, sig_len));
}

std::string now_timestamp() {
  return timestamp_of(std::chrono::system_clock::now());
}

// Formats a time as UTC with milliseconds and fixed-width, zero-padded fields. Example: 1500 ms
// past a whole minute gives seconds 01 and fraction .500.
std::string timestamp_of(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Whole seconds go to gmtime_r, and the leftover milliseconds become the three-digit fraction.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

Result<Packed> pack(const PackOptions& o, std::string_view private_pem, const stdfs::path& archive_path) {
  // The version is checked first because it becomes a directory name beside the archive.
  if (auto st = ota::check_bundle_version(o.bundle_version); !st) return fail(st.error());
  // <dir>/<version>/ holds the version's manifest and <dir>/files/ the store.
  if (o.bundle_version == "files") return fail("bundle version files is the name of the file store");
  Packed out;
  auto& m = out.manifest;
  // Every manifest pack writes has schema 1.
  m.schema = 1;
  m.bundle_version = o.bundle_version;
  // An empty created_at takes the current time. A given value must pass the same timestamp check.
  m.created_at = o.created_at.empty() ? now_timestamp() : o.created_at;
  if (auto st = ota::check_timestamp(m.created_at); !st) return fail(st.error());
  m.commit = o.commit;
  m.app_version = o.app_version;
  m.native_api_level = o.native_api_level;
  m.max_native_api_level = o.max_native_api_level;
  m.min_native_version = o.min_native_version;

  auto files = list_web_files(o.www_dir);
  if (!files) return fail(files.error());
  // Digests are taken from the files as they are now. Later, put_object refuses a source whose
  // bytes no longer match the digest recorded here, and write_file refuses one that has shrunk.
  for (const auto& f : *files) {
    auto digest = file_sha256(f.source);
    if (!digest) return fail(digest.error());
    m.files.push_back(ota::FileEntry{f.path, *digest, f.size});
  }
  // Compact: a program updating file by file downloads the manifest whole, and for a bundle of
  // hundreds of files indentation is a fifth of it.
  out.manifest_json = manifest_to_json(m).dump();
  auto sig = sign(private_pem, out.manifest_json);
  if (!sig) return fail("signing: {}", sig.error());
  // The signature file is the base64 text plus a newline. These exact manifest bytes, which the
  // signature covers, go into both the archive and the version directory.
  out.manifest_sig = *sig + "\n";

  // Written beside its final name and renamed into place once complete: a failure leaves neither
  // a partial archive nor a spoilt earlier one at `archive_path`.
  auto temp = TempFile::create_beside(archive_path);
  if (!temp) return fail(temp.error());
  ota::Utf8ArchiveNames utf8_names;
  std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  // pax restricted writes plain ustar headers and adds pax extended headers only for entries that
  // need them, such as those with long or non-ASCII names.
  archive_write_set_format_pax_restricted(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);  // no padding after the gzip stream
  if (archive_write_open_fd(a.get(), temp->fd()) != ARCHIVE_OK) {
    return fail("{}: {}", temp->path().string(), archive_error(a.get()));
  }
  // put writes an in-memory entry whose header size is bytes.size(), which matches exactly what
  // write_bytes then writes.
  auto put = [&](const std::string& name, std::string_view bytes) {
    return add_entry(a.get(), name, bytes.size(), [&] { return write_bytes(a.get(), name, bytes); });
  };
  // manifest.json and manifest.sig come first, so read_manifest_entries can stop before reaching
  // the web files.
  if (auto st = put("manifest.json", out.manifest_json); !st) return fail(st.error());
  if (auto st = put("manifest.sig", out.manifest_sig); !st) return fail(st.error());
  for (const auto& f : *files) {
    // Web files lie under www/ in the archive, in the sorted order of the manifest.
    std::string name = "www/" + f.path;
    if (auto st =
            add_entry(a.get(), name, f.size, [&] { return write_file(a.get(), name, f.source, f.size); });
        !st) {
      return fail(st.error());
    }
  }
  // Closing flushes the gzip trailer; only after that is the temporary file complete enough to
  // hash and measure.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return fail("{}: {}", temp->path().string(), archive_error(a.get()));
  }
  // Digest and size are taken from the temporary file before the rename, so they describe exactly
  // the file that then appears at archive_path.
  auto digest = file_sha256(temp->path());
  if (!digest) return fail(digest.error());
  out.sha256 = *digest;
  std::error_code ec;
  out.size = stdfs::file_size(temp->path(), ec);
  if (ec) return fail("{}: {}", temp->path().string(), ec.message());
  if (auto st = temp->commit(archive_path); !st) return fail(st.error());

  // The delta files. pointer --delta compares them with the archive, so a pack that stops
  // between here and the end is refused there rather than published half-way.
  const auto dir = directory_of(archive_path);
  const auto files_dir = dir / "files";
  if (auto st = fs::create_dirs(files_dir); !st) return fail("{}: {}", files_dir.string(), st.error());
  std::set<std::string> stored;  // paths with the same content share one object
  // m.files[i] and (*files)[i] are the same file, because the manifest entries were pushed in
  // listing order. A digest seen before is skipped, so each object is stored and given its gzip
  // variant only once.
  for (std::size_t i = 0; i < files->size(); ++i) {
    const auto& entry = m.files[i];
    if (!stored.insert(entry.sha256).second) continue;
    auto written = put_object(files_dir, entry, (*files)[i].source);
    if (!written) return fail(written.error());
    // Counts the object as written or as kept, depending on whether put_object had to write it.
    ++(*written ? out.objects_written : out.objects_kept);
    const auto object = files_dir / entry.sha256;
    // The object is read back from the store rather than from the source, so its gzip variant is
    // built from the stored bytes, whether just written or kept.
    auto bytes = fs::read_file(object);
    if (!bytes) return fail("{}: {}", object.string(), bytes.error());
    if (auto gz = put_gzip_variant(object, *bytes); !gz) return fail(gz.error());
  }
  // fs::sync_dir runs after every object is in place and before the version directory's manifests
  // are written.
  if (auto st = fs::sync_dir(files_dir); !st) return fail(st.error());
  const auto version_dir = dir / m.bundle_version;
  if (auto st = fs::create_dirs(version_dir); !st) return fail("{}: {}", version_dir.string(), st.error());
  // The manifests beside the archive get the same bytes as the copies inside it, each with its own
  // gzip variant. describe_delta later requires them to be byte-equal.
  for (const auto& [name, bytes] : {std::pair{"manifest.json", &out.manifest_json},
                                    std::pair{"manifest.sig", &out.manifest_sig}}) {
    const auto path = version_dir / name;
    if (auto st = fs::write_file_atomic(path, stdfs::path(path.string() + ".tmp"), *bytes); !st)
      return fail("{}: {}", path.string(), st.error());
    if (auto gz = put_gzip_variant(path, *bytes); !gz) return fail(gz.error());
  }
  return out;
}

Result<ArchivedManifest> read_archive_manifest(const stdfs::path& archive) {
  return read_manifest_entries(archive);
}

// Builds the pointer's bundle record for an archive. Version, time and native fields come from its
// parsed manifest; digest and size come from the archive file itself. No delta is set here;
// describe_delta supplies that.
Result<ota::PointerBundle> describe_archive(const stdfs::path& archive_path, std::string url) {
  auto entries = read_manifest_entries(archive_path);
  if (!entries) return fail(entries.error());
  auto* manifest_text = &entries->manifest_json;
  // The manifest is parsed with ota::read_manifest; its signature is not checked here.
  auto m = ota::read_manifest(*manifest_text);
  if (!m) return fail("{}: manifest: {}", archive_path.string(), m.error());
  auto digest = file_sha256(archive_path);
  if (!digest) return fail(digest.error());
  std::error_code ec;
  auto size = stdfs::file_size(archive_path, ec);
  if (ec) return fail("{}: {}", archive_path.string(), ec.message());
  return ota::PointerBundle{
      .bundle_version = m->bundle_version,
      .created_at = m->created_at,
      .url = std::move(url),
      .sha256 = *digest,
      .size = size,
      .native_api_level = m->native_api_level,
      .min_native_version = m->min_native_version,
      .max_native_api_level = m->max_native_api_level,
  };
}

// Serializes a pointer record in compact form. An empty issued_at takes the current time, so two
// calls can differ. Unset optional fields, a missing bundle and a missing delta are left out.
std::string pointer_json(const PointerOptions& o) {
  json::Json j;
  j["schema"] = o.schema;
  j["channel"] = o.channel;
  j["issuedAt"] = o.issued_at.empty() ? now_timestamp() : o.issued_at;
  j["disabled"] = o.disabled;
  if (o.rollback_to) j["rollbackTo"] = *o.rollback_to;
  if (o.bundle) {
    const auto& b = *o.bundle;
    json::Json jb;
    jb["bundleVersion"] = b.bundle_version;
    jb["createdAt"] = b.created_at;
    jb["url"] = b.url;
    jb["sha256"] = b.sha256;
    jb["size"] = b.size;
    jb["nativeApiLevel"] = b.native_api_level;
    if (b.min_native_version) jb["minNativeVersion"] = *b.min_native_version;
    if (b.max_native_api_level) jb["maxNativeApiLevel"] = *b.max_native_api_level;
    if (b.delta) {
      const auto& d = *b.delta;
      json::Json jd;
      jd["manifestUrl"] = d.manifest_url;
      jd["manifestSha256"] = d.manifest_sha256;
      jd["manifestSize"] = d.manifest_size;
      jd["signatureUrl"] = d.signature_url;
      jd["signatureSha256"] = d.signature_sha256;
      jd["signatureSize"] = d.signature_size;
      jd["filesUrl"] = d.files_url;
      jb["delta"] = std::move(jd);
    }
    j["bundle"] = std::move(jb);
  }
  return j.dump();
}

std::string url_directory(std::string_view archive_url) {
  archive_url = archive_url.substr(0, archive_url.find_first_of("?#"));
  const auto slash = archive_url.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : archive_url.substr(0, slash + 1);
  while (dir.starts_with("./")) dir.remove_prefix(2);
  return std::string(dir);
}

// The files <dir>/<version>/manifest.json and manifest.sig must equal, byte for byte, the entries
// inside the archive. Every object the manifest lists must be a regular file of the listed size in
// <dir>/files/. Their URLs are built relative to the archive URL's directory.
Result<ota::PointerDelta> describe_delta(const stdfs::path& archive_path, std::string_view archive_url) {
  auto inside = read_manifest_entries(archive_path);
  if (!inside) return fail(inside.error());
  auto m = ota::read_manifest(inside->manifest_json);
  if (!m) return fail("{}: manifest: {}", archive_path.string(), m.error());
  // The version is checked again because here it is read from the archive, and it becomes a path
  // segment.
  if (auto st = ota::check_bundle_version(m->bundle_version); !st)
    return fail("{}: {}", archive_path.string(), st.error());
  const auto dir = directory_of(archive_path);
  const auto version_dir = dir / m->bundle_version;

  ota::PointerDelta d;
  const std::string base = url_directory(archive_url);
  struct Side {
    const char* name;
    const std::string* expected;
    std::uint64_t limit;
    std::string* url;
    std::string* sha256;
    std::uint64_t* size;
  };
  // The same steps run for both files, and each Side points at the PointerDelta fields it fills.
  for (const Side& side : {Side{"manifest.json", &inside->manifest_json, ota::kMaxDeltaManifestSize, &d.manifest_url,
                                &d.manifest_sha256, &d.manifest_size},
                           Side{"manifest.sig", &inside->manifest_sig, ota::kMaxDeltaSignatureSize, &d.signature_url,
                                &d.signature_sha256, &d.signature_size}}) {
    const auto path = version_dir / side.name;
    // The archived copy is checked against the fetch limit first, so an oversized manifest is
    // reported by its size rather than as a read failure.
    if (side.expected->size() > side.limit)
      return fail("{}: {} has {} bytes, more than a program fetches ({})", archive_path.string(), side.name,
                  side.expected->size(), side.limit);
    auto bytes = fs::read_file_limited(path, side.limit);
    if (!bytes) return fail("{}: {} (trovana-publish pack writes it beside the archive)", path.string(), bytes.error());
    if (*bytes != *side.expected)
      return fail("{} is not the {} inside {}", path.string(), side.name, archive_path.string());
    *side.url = base + m->bundle_version + "/" + side.name;
    *side.sha256 = crypto::hex_lower(crypto::sha256(*bytes));
    *side.size = bytes->size();
  }
  // files_url always ends in '/', for example bundles/files/.
  d.files_url = base + "files/";
  for (const auto* url : {&d.manifest_url, &d.signature_url, &d.files_url}) {
    if (url->size() > ota::kMaxPointerUrlBytes) return fail("delta URL {} is longer than {} bytes", *url, ota::kMaxPointerUrlBytes);
  }
  // Every object the manifest names must be in the store; verify checks their bytes.
  for (const auto& f : m->files) {
    if (auto st = ota::check_sha256(f.sha256); !st) return fail("{}: {}", archive_path.string(), st.error());
    const auto object = dir / "files" / f.sha256;
    std::error_code ec;
    // A link at an object's name fails as missing, because symlink_status does not follow it.
    // Object contents are not hashed here.
    const auto status = stdfs::symlink_status(object, ec);
    if (!stdfs::is_regular_file(status))
      return fail("{}: the object of {} is missing from the file store", object.string(), f.path);
    if (stdfs::file_size(object, ec) != f.size || ec)
      return fail("{}: the object of {} does not have the listed size", object.string(), f.path);
  }
  return d;
}

// The signed pointer text is embedded as a JSON string rather than an object, so the exact bytes
// the signature covers survive parsing. The envelope is indented by two spaces.
std::string envelope_json(std::string_view signed_text, std::string_view signature) {
  json::Json j;
  j["signed"] = std::string(signed_text);
  j["signature"] = std::string(signature);
  return j.dump(2);
}

// The text is built once and then both signed and embedded, so an issuedAt taken from the clock is
// the same in both places.
Result<std::string> signed_pointer(const PointerOptions& o, std::string_view private_pem) {
  auto text = pointer_json(o);
  auto sig = sign(private_pem, text);
  if (!sig) return fail("signing: {}", sig.error());
  return envelope_json(text, *sig);
}

// Puts the channel, as given and without escaping, into a fixed URL that ends in
// /<channel>/latest.json.
std::string default_pointer_url(std::string_view channel) {
  return fmt::format("https://bundle-host.invalid/trovana-production-catalog/ota/{}/latest.json", channel);
}

// Returns the first refusal. A pointer with no bundle has only its own URL checked.
Status check_addresses(std::string_view pointer_url, const ota::Pointer& pointer) {
  // In the order the check meets them: the pointer URL before the request, the archive URL when
  // the bundle is installed.
  if (auto st = ota::check_url_allowed(pointer_url); !st) return st;
  if (pointer.bundle) {
    if (auto st = ota::check_url_allowed(ota::resolve_archive_url(pointer_url, pointer.bundle->url)); !st)
      return st;
  }
  return {};
}

namespace {
// Joins a files URL and a digest with exactly one '/'. Example: bundles/files// and <sha256> give
// bundles/files/<sha256>.
std::string object_url(std::string files_url, std::string_view sha256) {
  while (files_url.ends_with("/")) files_url.pop_back();
  return files_url + "/" + std::string(sha256);
}
}  // namespace

// Resolves three URLs against the pointer URL and checks each, stopping at the first refusal. The
// third is built from files_url with a 64-character final segment, the length of a hex SHA-256.
Status check_delta_addresses(std::string_view pointer_url, const ota::PointerDelta& d) {
  for (const auto& url : {d.manifest_url, d.signature_url, object_url(d.files_url, std::string(64, '0'))}) {
    if (auto st = ota::check_url_allowed(ota::resolve_archive_url(pointer_url, url)); !st) return st;
  }
  return {};
}

// Refuses an issuedAt more than 24 hours past `now`. A value exactly 24 hours ahead passes, since
// only a greater value fails.
Status check_issued_at_not_ahead(std::string_view issued_at, std::chrono::system_clock::time_point now) {
  // Timestamps of the fixed form compare as byte strings.
  const std::string limit = timestamp_of(now + std::chrono::hours(24));
  if (issued_at > std::string_view(limit)) {
    return fail(
        "issuedAt {} is more than a day ahead of the clock ({}); every device that accepts it refuses all "
        "pointers issued before it",
        issued_at, timestamp_of(now));
  }
  return {};
}

namespace {

// The file in `dir` that a delta URL names. The archive is found in `dir` by its name, so `dir`
// stands for the archive URL's directory, and a delta URL must lie below that directory.
Result<stdfs::path> local_file(const stdfs::path& dir, std::string_view archive_url, std::string_view url) {
  // Example: archive URL bundles/x.tar.gz gives base bundles/. Then
  // bundles/<version>/manifest.json maps to dir/<version>/manifest.json, and bundles/files/ maps
  // to dir/files once its trailing '/' is dropped.
  const std::string base = url_directory(archive_url);
  std::string_view rest = url;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  auto absolute = [](std::string_view u) { return u.starts_with("https://") || u.starts_with("http://"); };
  // Refused cases: an absolute URL paired with a relative archive URL or the reverse, a URL
  // outside base, the base itself with nothing after it, and any query or fragment.
  if (absolute(rest) != absolute(archive_url) || !rest.starts_with(base) || rest.size() == base.size() ||
      rest.find_first_of("?#") != std::string_view::npos)
    return fail("delta URL {} does not lie below the archive's directory {}; verify cannot find it in {}", url,
                base.empty() ? "(that of latest.json)" : base, dir.string());
  rest.remove_prefix(base.size());
  std::string_view path = rest;
  while (path.ends_with("/")) path.remove_suffix(1);
  if (auto st = ota::check_file_path(path); !st) return fail("delta URL {}: {}", url, st.error());
  return dir / std::string(path);
}

// A gzip variant beside `path`, if any, must decode to exactly its bytes: a host sends it in place
// of the file to every program that offers gzip.
Status check_gzip_variant(const stdfs::path& path, std::string_view name) {
  // Having no variant at all passes; a link or any other non-regular file at the name fails.
  const stdfs::path variant = stdfs::path(path.string() + ".gz");
  std::error_code ec;
  const auto status = stdfs::symlink_status(variant, ec);
  if (!stdfs::exists(status)) return {};
  if (!stdfs::is_regular_file(status)) return fail("{} is not a file", name);
  auto original = fs::read_file(path);
  auto stream = fs::read_file(variant);
  if (!original || !stream) return fail("{}: {}", name, !original ? original.error() : stream.error());
  // Decoding is capped at the original's size, so a variant that decodes to more fails in gunzip,
  // and one that decodes to less fails the comparison.
  auto decoded = gunzip(*stream, original->size());
  if (!decoded) return fail("{} is not a gzip stream of its file: {}", name, decoded.error());
  if (*decoded != *original) return fail("{} does not decode to its file", name);
  return {};
}

// The delta files of a published bundle whose archive passed every check and lies unpacked in
// `unpacked`: what a program taking the delta path fetches, checked as it checks them, with the
// bundle assembled from the store and verified by the program's own verification.
Result<std::size_t> verify_delta(const stdfs::path& dir, std::string_view pointer_url,
                                 const ota::PointerBundle& b, const ota::PointerDelta& d, const stdfs::path& unpacked,
                                 const stdfs::path& assembled, std::string_view public_b64) {
  // files_base is files_url with a single trailing '/', so files_base plus a digest is an object
  // URL.
  const std::string files_base = object_url(d.files_url, "");
  if (auto st = check_delta_addresses(pointer_url, d); !st) return fail(st.error());
  struct Side {
    const std::string& url;
    const std::string& sha256;
    std::uint64_t size;
    std::uint64_t limit;
  };
  // fetched[0] holds the manifest and fetched[1] its signature, in the order of the two Sides
  // below.
  std::string fetched[2];
  int i = 0;
  for (const Side& side : {Side{d.manifest_url, d.manifest_sha256, d.manifest_size, ota::kMaxDeltaManifestSize},
                           Side{d.signature_url, d.signature_sha256, d.signature_size, ota::kMaxDeltaSignatureSize}}) {
    // Each file is looked up below `dir` by its URL's place relative to the archive URL b.url. It
    // must then have the size and digest that latest.json records.
    auto path = local_file(dir, b.url, side.url);
    if (!path) return fail(path.error());
    auto bytes = fs::read_file_limited(*path, side.limit);
    if (!bytes) return fail("{}: {}", path->string(), bytes.error());
    if (bytes->size() != side.size || crypto::hex_lower(crypto::sha256(*bytes)) != side.sha256)
      return fail("{} does not match latest.json", side.url);
    if (auto st = check_gzip_variant(*path, side.url + ".gz"); !st) return fail(st.error());
    fetched[i++] = std::move(*bytes);
  }
  // Signature, record and rules, as the program checks a manifest fetched on its own.
  auto m = ota::verify_manifest(fetched[0], fetched[1], public_b64);
  if (!m) return fail("{}: {}", d.manifest_url, m.error());
  // manifest_matches ties the fetched manifest to the pointer's bundle record before any object is
  // copied.
  if (auto st = ota::manifest_matches(*m, b); !st) return fail(st.error());

  auto files_dir = local_file(dir, b.url, files_base);
  if (!files_dir) return fail(files_dir.error());
  // The assembled tree has the archive's layout: manifest.json and manifest.sig at the top and the
  // web files under www/.
  if (auto st = fs::create_dirs(assembled / "www"); !st) return fail("{}: {}", assembled.string(), st.error());
  if (auto st = fs::write_file_atomic(assembled / "manifest.json", assembled / "manifest.json.tmp", fetched[0]); !st)
    return fail(st.error());
  if (auto st = fs::write_file_atomic(assembled / "manifest.sig", assembled / "manifest.sig.tmp", fetched[1]); !st)
    return fail(st.error());
  std::set<std::string> objects;
  // Objects are copied to their manifest paths with O_EXCL and O_NOFOLLOW, so a duplicate path, or
  // a link already at the target, fails instead of being overwritten.
  for (const auto& f : m->files) {
    // Checked before either names a file; verify_bundle below reports the rules in its own order.
    if (auto st = ota::check_file_path(f.path); !st) return fail(st.error());
    if (auto st = ota::check_sha256(f.sha256); !st) return fail(st.error());
    const auto object = *files_dir / f.sha256;
    const std::string name = files_base + f.sha256 + " (" + f.path + ")";
    std::error_code ec;
    const auto status = stdfs::symlink_status(object, ec);
    if (!stdfs::exists(status)) return fail("{} is missing from the file store", name);
    if (!stdfs::is_regular_file(status)) return fail("{} is not a file", name);
    const auto target = assembled / "www" / f.path;
    if (auto st = fs::create_dirs(target.parent_path()); !st) return fail("{}: {}", target.string(), st.error());
    fs::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (out.get() < 0) return fail("{}: {}", target.string(), fs::os_error(errno));
    // The copy is hashed as it goes, so each object is checked against both the manifest's size
    // and the digest its own name claims.
    auto copied = copy_hashing(object, out.get(), target);
    if (!copied) return fail(copied.error());
    if (copied->size != f.size) return fail("{} has {} bytes, the manifest lists {}", name, copied->size, f.size);
    if (copied->sha256 != f.sha256) return fail("{} does not have the SHA-256 of its name", name);
    // Paths with the same content share one object, so its gzip variant is checked once. The set's
    // size is the count of distinct objects returned at the end.
    if (objects.insert(f.sha256).second) {
      if (auto st = check_gzip_variant(object, files_base + f.sha256 + ".gz (" + f.path + ")"); !st)
        return fail(st.error());
    }
  }
  // The assembled tree then goes through the same bundle verification as an unpacked archive.
  auto verified = ota::verify_bundle(assembled, public_b64);
  if (!verified) return fail("the bundle assembled from the file store: {}", verified.error());
  // What the program checks ends here; the publisher asks one thing more: a delta install and a
  // full one of the same pointer give the same bundle.
  const char* names[] = {"manifest.json", "manifest.sig"};
  // `unpacked` holds the archive's own files, so the fetched manifest and signature must be
  // byte-equal to the copies shipped inside the archive.
  for (int k = 0; k < 2; ++k) {
    auto inside = fs::read_file(unpacked / names[k]);
    if (!inside || *inside != fetched[k])
      return fail("{} is not the {} inside the archive", k == 0 ? d.manifest_url : d.signature_url, names[k]);
  }
  return objects.size();
}

}  // namespace

namespace {

// Where in `dir` (the directory of latest.json, served at `pointer_url`) the archive named by
// `bundle_url` lies: at its place below latest.json's directory, the way the program resolves it
// ("./bundles/x.tar.gz" is bundles/x.tar.gz). An absolute URL elsewhere (another host) has no place
// here; its file is looked for beside latest.json under the URL's last segment.
Result<stdfs::path> local_archive(const stdfs::path& dir, std::string_view pointer_url, std::string_view bundle_url) {
  std::string url = ota::resolve_archive_url(pointer_url, bundle_url);
  // find_first_of gives npos when there is no '?' or '#'. std::min then turns that into an erase
  // at the end of the string, which removes nothing.
  url.erase(std::min(url.size(), url.find_first_of("?#")));
  std::string_view pointer_dir = pointer_url.substr(0, pointer_url.find_first_of("?#"));
  const auto slash = pointer_dir.rfind('/');
  pointer_dir = pointer_dir.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
  const bool absolute = bundle_url.starts_with("https://") || bundle_url.starts_with("http://");
  if (!pointer_dir.empty() && std::string_view(url).starts_with(pointer_dir)) {
    const std::string_view rest = std::string_view(url).substr(pointer_dir.size());
    if (ota::check_file_path(rest)) return dir / std::string(rest);
    // A relative URL whose remainder the path check refuses cannot be placed and fails. An
    // absolute one falls through to the last-segment rule.
    if (!absolute)
      return fail("archive URL {} does not lie below the directory of latest.json; verify cannot find it in {}",
                  bundle_url, dir.string());
  }
  const auto last = url.rfind('/');
  return dir / url.substr(last == std::string::npos ? 0 : last + 1);
}

}  // namespace

Result<std::string> verify_published(const stdfs::path& dir, std::string_view public_b64,
                                     std::string_view channel, std::string_view pointer_url) {
  auto latest_path = dir / "latest.json";
  // latest.json is read with ota::kPointerBodyLimit as its cap.
  auto body = fs::read_file_limited(latest_path, ota::kPointerBodyLimit);
  if (!body) return fail("{}: {}", latest_path.string(), body.error());
  // Checked in order: the signature, the pointer rules for `channel`, then the URLs, each stopping
  // at its first error. A pointer without a bundle ends with a summary right after these checks.
  auto pointer = ota::read_signed_pointer(*body, public_b64);
  if (!pointer) return fail(pointer.error());
  if (auto st = ota::check_pointer_rules(*pointer, channel); !st) return fail(st.error());
  if (auto st = check_addresses(pointer_url, *pointer); !st) return fail(st.error());
  if (!pointer->bundle) {
    return fmt::format("latest.json is signed and valid: channel {} disabled, no bundle", pointer->channel);
  }
  const auto& b = *pointer->bundle;
  auto located = local_archive(dir, pointer_url, b.url);
  if (!located) return fail(located.error());
  // name is the archive's path relative to dir and is used only in the summary.
  const std::string name = located->lexically_relative(dir).generic_string();
  const stdfs::path archive_path = std::move(*located);
  auto digest = file_sha256(archive_path);
  if (!digest) return fail(digest.error());
  std::error_code ec;
  auto size = stdfs::file_size(archive_path, ec);
  if (ec) return fail("{}: {}", archive_path.string(), ec.message());
  // The archive must match latest.json's size and digest before it is unpacked.
  if (size != b.size || *digest != b.sha256) return fail("archive does not match latest.json");

  // mkdtemp replaces the six X's with a unique suffix and creates the directory with mode 0700.
  // From here on, Remove deletes the whole tree on every return, whether it succeeds or fails.
  char tmpl[] = "/tmp/trovana-publish-verify-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("temporary directory: {}", fs::os_error(errno));
  stdfs::path tmp = tmpl;
  struct Remove {
    stdfs::path p;
    ~Remove() {
      std::error_code e;
      stdfs::remove_all(p, e);
    }
  } remove{tmp};
  auto staging = tmp / "bundle";
  // The archive is unpacked into tmp/bundle and verified there, then its manifest is tied to the
  // pointer's bundle record.
  if (auto st = ota::unpack_archive(archive_path, staging); !st) return fail(st.error());
  auto verified = ota::verify_bundle(staging, public_b64);
  if (!verified) return fail(verified.error());
  if (auto st = ota::manifest_matches(*verified, b); !st) return fail(st.error());

  std::string delta_summary;
  // A non-empty delta_ignored fails verification, so a pointer with a delta record that would be
  // ignored is never reported as valid.
  if (!b.delta_ignored.empty()) return fail("latest.json delta would be ignored: {}", b.delta_ignored);
  if (b.delta) {
    // Delta URLs are placed relative to the archive's directory.
    auto objects =
        verify_delta(archive_path.parent_path(), pointer_url, b, *b.delta, staging, tmp / "assembled", public_b64);
    if (!objects) return fail(objects.error());
    delta_summary = fmt::format(", delta manifest and {} objects", *objects);
  }
  // The summary gives the archive name, channel, version and file count, then the delta object
  // count and the rollback and disabled flags when they apply.
  return fmt::format("latest.json and {} are signed and valid: channel {}, bundle {} ({} files){}{}{}", name,
                     pointer->channel, b.bundle_version, verified->files.size(), delta_summary,
                     pointer->rollback_to ? ", rollback" : "", pointer->disabled ? ", disabled" : "");
}

}  // namespace trovana::publish
