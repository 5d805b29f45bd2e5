/*
 * Reads the updater settings, asks each configured endpoint for a release manifest, then downloads
 * and verifies the announced release. Updater::build validates the settings and the current
 * version once. check() walks the endpoints in order and turns the first manifest newer than the
 * current version into an Update. download() verifies that Update's signature comment and version
 * before fetching, streams the file into a staged copy and checks the file signature afterwards.
 * Each request is restricted by check_hop, and download_and_install adds the final replacement.
 */
#include "updater/updater.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <cerrno>
#include <span>
#include <utility>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace trovana::updater {

namespace {

constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

Status check_hop(std::string_view url) {
  auto u = url::parse(url);
  // No user part: "https://updates.example@elsewhere.example/" goes to elsewhere.example.
  if (!u || text::ascii_lower(u->scheme) != "https" || u->userinfo || !u->host || u->host->empty()) {
    return fail("refusing URL {}: the updater fetches over `https` only", text::quoted(url));
  }
  return {};
}

std::string status_text(long status, std::string_view reason) {
  // An empty reason from the server falls back to the standard phrase for the code; when none is
  // known, only the number is printed.
  if (reason.empty()) reason = http::reason_phrase(status);
  if (reason.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

Result<Settings> parse_settings(const json::Json& settings) {
  auto r = json::ObjectReader::of(settings, "struct Config");
  if (!r) return fail(r.error());
  Settings s;
  // A missing or null `endpoints` is accepted here but leaves the list empty, which then fails
  // below with kNoEndpoints.
  if (const json::Json* endpoints = r->find("endpoints"); endpoints && !endpoints->is_null()) {
    if (!endpoints->is_array()) {
      return fail("field `endpoints`: invalid type: {}, expected a sequence", json::describe(*endpoints));
    }
    for (const auto& e : *endpoints) {
      if (!e.is_string()) {
        return fail("field `endpoints`: invalid type: {}, expected a string", json::describe(e));
      }
      s.endpoints.push_back(e.get<std::string>());
    }
  }
  // pubkey is read before the empty-endpoint check, so settings lacking both report the pubkey
  // error.
  auto pubkey = r->string("pubkey");
  if (!pubkey) return fail(pubkey.error());
  s.pubkey = std::move(*pubkey);
  if (s.endpoints.empty()) return fail(std::string(kNoEndpoints));
  for (const auto& e : s.endpoints) {
    if (auto ok = check_url(e); !ok) return fail(ok.error());
    // check_url has read it already.
    if (text::ascii_lower(url::parse(e)->scheme) != "https") return fail(std::string(kInsecureEndpoint));
  }
  return s;
}

std::string expand_endpoint(std::string_view url_template, std::string_view current_version,
                            std::string_view target, std::string_view arch, std::string_view bundle_type) {
  std::string url(url_template);
  // Each placeholder is replaced in both spellings, the encoded one first and then the braced one.
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", current_version);
  replace_all(url, "%7B%7Btarget%7D%7D", target);
  replace_all(url, "%7B%7Barch%7D%7D", arch);
  replace_all(url, "%7B%7Bbundle_type%7D%7D", bundle_type);
  replace_all(url, "{{current_version}}", current_version);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{bundle_type}}", bundle_type);
  return url;
}

Result<Updater> Updater::build(const json::Json& settings, Options options) {
  auto s = parse_settings(settings);
  if (!s) return fail(s.error());
  return build(std::move(*s), std::move(options));
}

Result<Updater> Updater::build(Settings settings, Options options) {
  // The current version must parse as a semantic version, because check() compares manifests
  // against it.
  auto current = Version::parse(options.current_version);
  if (!current) return fail(current.error());
  if (options.client.user_agent.empty()) {
    // A default user agent is set only when the caller left it empty.
    options.client.user_agent = fmt::format("trovana-updater/{}", options.current_version);
  }
  return Updater(std::move(settings), std::move(options), std::move(*current));
}

Result<std::optional<Update>> Updater::check() const {
  http::Client client(options_.client);
  std::optional<std::string> last_error;
  std::optional<Manifest> manifest;
  const std::string current_text = current_.to_string();
  for (const auto& endpoint : settings_.endpoints) {
    http::Request request;
    request.url =
        expand_endpoint(endpoint, current_text, options_.target, options_.arch, options_.bundle_type);
    // No headers are configured, so the updater's own Accept is always sent.
    request.headers.emplace_back("Accept", "application/json");
    request.body_limit = options_.manifest_limit;
    // The status is judged below rather than by the client, so a 204 can end the check.
    request.error_for_status = false;
    request.check_url = check_hop;
    auto got = client.get_body(request);
    // A transport failure is remembered and the next endpoint tried; if no later endpoint yields a
    // manifest, the last such error is returned.
    if (!got) {
      log::error(kLogTarget, "failed to check for updates: {}", got.error());
      last_error = got.error();
      continue;
    }
    const auto& [response, body] = *got;
    if (response.status == 204) {
      log::debug(kLogTarget, "update endpoint returned 204 No Content");
      // 204 means no update and ends the check at once, without trying later endpoints.
      return std::optional<Update>{};
    }
    if (response.status < 200 || response.status > 299) {
      log::error(kLogTarget, "update endpoint did not respond with a successful status code");
      // A non-2xx status is logged but not stored in last_error, so an earlier endpoint's error
      // survives it. If every endpoint answers this way, the generic error below is returned.
      continue;
    }
    auto document = json::parse_strict(body);
    if (!document) {
      // Not JSON at all: this endpoint is unusable; another one may still answer.
      last_error = document.error();
      continue;
    }
    auto parsed = parse_manifest(*document);
    if (!parsed) {
      log::error(kLogTarget, "failed to deserialize update response: {}", parsed.error());
      last_error = parsed.error();
      continue;
    }
    manifest = std::move(*parsed);
    // A usable manifest clears the errors of earlier endpoints.
    last_error.reset();
    break;
  }
  if (last_error) return fail(*last_error);
  if (!manifest) return fail("Could not fetch a valid release JSON from the remote");

  // Only a strictly newer version is an update. An equal or older one yields no Update before any
  // platform entry is looked up, so an unusable entry fails the check only for a newer release.
  if (!(manifest->version > current_)) return std::optional<Update>{};

  auto entry = select_entry(*manifest, platform_keys(options_.target, options_.arch, options_.bundle_type));
  if (!entry) return fail(entry.error());
  Update update;
  update.current_version = current_text;
  // The version text comes from to_string of the parsed value, so it is in canonical form.
  update.version = manifest->version.to_string();
  update.date = manifest->pub_date;
  update.notes = manifest->notes;
  update.download_url = std::move(entry->url);
  update.signature = std::move(entry->signature);
  update.raw = std::move(manifest->raw);
  return std::optional<Update>{std::move(update)};
}

namespace {

// A finished release file mapped read-only, for the one check that needs the whole file at once
// (pure Ed25519 of a legacy signature). The pages come from the page cache and can be dropped
// again under memory pressure; nothing is copied into the heap.
class MappedFile {
 public:
  static Result<MappedFile> map(const StagedRelease& file) {
    MappedFile m;
    m.size_ = static_cast<std::size_t>(file.size());
    // An empty file is never mapped: data_ stays null and bytes() gives an empty span, because
    // mmap refuses a length of zero.
    if (m.size_ == 0) return m;
    void* at = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, file.fd(), 0);
    if (at == MAP_FAILED) return fail("{}: {}", file.path().string(), fs::os_error(errno));
    ::madvise(at, m.size_, MADV_SEQUENTIAL);
    m.data_ = static_cast<const std::uint8_t*>(at);
    return m;
  }
  // The source is left with a null pointer, so only one object unmaps the region.
  MappedFile(MappedFile&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile() = default;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

Result<StagedRelease> Updater::download(const Update& update, const std::filesystem::path& target,
                                        const ProgressFn& on_chunk, const FinishFn& on_finish,
                                        const CancelFn& cancelled) const {
  // Everything that needs no file is checked first: the key, the signature format, the global
  // signature and the signed version. A mismatched or replayed release is thus refused before any
  // byte is downloaded or staged.
  auto key = minisign::decode_public_key(settings_.pubkey);
  if (!key) return fail(key.error());
  auto sig = minisign::decode_signature(update.signature);
  if (!sig) return fail(sig.error());
  if (auto ok = minisign::verify_comment(*key, *sig); !ok) return fail(ok.error());
  if (auto ok = minisign::check_signed_version(sig->trusted_comment, update.version, options_.signed_version);
      !ok) {
    return fail(ok.error());
  }

  auto staged = StagedRelease::create_beside(target);
  if (!staged) return fail(staged.error());

  http::ClientOptions client_options = options_.client;
  // Downloads use their own timeout; the other client options are the same as for check().
  client_options.timeout = options_.download_timeout;
  http::Client client(client_options);
  http::Request request;
  request.url = update.download_url;
  request.headers.emplace_back("Accept", "application/octet-stream");
  request.body_limit = options_.release_limit;
  request.error_for_status = false;
  request.check_url = check_hop;
  std::optional<std::uint64_t> total;
  // Judges the response head: a non-2xx status fails the request, and the announced length, if
  // any, is kept for the progress callback.
  request.on_response = [&](const http::Response& head) -> Status {
    if (head.status < 200 || head.status > 299) {
      return fail("Download request failed with status: {}", status_text(head.status, head.reason));
    }
    total = head.content_length;
    return {};
  };
  if (cancelled) {
    // Also while the server sends nothing: a stalled download is what a user most wants to stop.
    request.keep_going = [&]() -> Status {
      if (cancelled()) return fail(std::string(kDownloadCancelled));
      return {};
    };
  }
  crypto::Blake2b512 digest;
  auto response = client.get(request, [&](std::string_view chunk) -> Status {
    // Cancellation is also checked for each chunk, before that chunk is written.
    if (cancelled && cancelled()) return fail(std::string(kDownloadCancelled));
    if (auto ok = staged->append(chunk); !ok) return ok;
    // Only an `ED` signature needs the digest, so it is computed only then, while the data streams
    // in.
    if (sig->prehashed) digest.update(chunk);
    if (on_chunk) on_chunk(chunk.size(), total);
    return {};
  });
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return fail("Download request failed with status: {}", status_text(response->status, response->reason));
  }
  // The transport refuses a body cut short of its stated length; this also catches a server that
  // keeps sending past it.
  if (response->content_length && *response->content_length != staged->size()) {
    return fail("the download ended after {} of {} bytes", staged->size(), *response->content_length);
  }
  // on_finish runs once the transfer is complete and before the signature check, so a verification
  // failure can still follow it.
  if (on_finish) on_finish();

  // An `ED` signature checks the streamed digest. An `Ed` signature needs the whole file, which is
  // mapped rather than read into the heap.
  if (sig->prehashed) {
    if (auto ok = minisign::verify_digest(*key, *sig, digest.finish()); !ok) return fail(ok.error());
  } else {
    auto mapped = MappedFile::map(*staged);
    if (!mapped) return fail(mapped.error());
    if (auto ok = minisign::verify_file(*key, *sig, mapped->bytes()); !ok) return fail(ok.error());
  }
  // The staged file is returned only after its signature verified.
  return std::move(*staged);
}

Status Updater::download_and_install(const Update& update, const std::filesystem::path& target,
                                     const ProgressFn& on_chunk, const FinishFn& on_finish,
                                     const CancelFn& cancelled) const {
  auto release = download(update, target, on_chunk, on_finish, cancelled);
  if (!release) return fail(release.error());
  // Installation starts only from a release that download() has verified.
  return install_appimage(target, std::move(*release));
}

}  // namespace trovana::updater
