#pragma once
// The AppImage self-updater: asks the update host for its manifest, decides whether it announces a
// newer build for this platform, downloads the release file, checks its minisign signature and
// replaces the running AppImage. Built afresh for every check from the configured settings.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace trovana::updater {

// The updater's own log target (the update loop logs under its own).
inline constexpr std::string_view kLogTarget = "trovana_lib::updater::release";

struct Settings {
  std::vector<std::string> endpoints;  // URL templates
  std::string pubkey;                  // base64 of the minisign public key file
};

// Reads {"endpoints": [...], "pubkey": "..."}; keys not listed are ignored.
[[nodiscard]] Result<Settings> parse_settings(const json::Json& settings);

// Replaces the placeholders of an endpoint template, the percent-encoded forms first.
[[nodiscard]] std::string expand_endpoint(std::string_view url_template, std::string_view current_version,
                                          std::string_view target, std::string_view arch,
                                          std::string_view bundle_type);

struct Update {
  std::string current_version;
  std::string version;  // announced, in semantic-version form
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  json::Json raw;  // the whole manifest
};

// Progress: the length of each received piece and the total when the response states one.
using ProgressFn = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using FinishFn = std::function<void()>;
// Asked between received pieces: true stops the download.
using CancelFn = std::function<bool()>;

inline constexpr std::string_view kDownloadCancelled = "the download was cancelled";

class Updater {
 public:
  struct Options {
    http::ClientOptions client;
    std::string current_version;
    std::string_view target = "linux";
    std::string_view arch = "x86_64";
    std::string_view bundle_type = "appimage";
    // The manifest request uses client.timeout; the release file, much larger, this one instead.
    std::optional<std::chrono::seconds> download_timeout;
    std::size_t manifest_limit = 4u << 20;
    std::size_t release_limit = std::size_t{2} << 30;
    // Whether the signature's trusted comment must name the version it was signed for.
    minisign::SignedVersion signed_version = minisign::SignedVersion::Required;
  };

  // Fails when the settings name no endpoint, or one that is not https.
  [[nodiscard]] static Result<Updater> build(const json::Json& settings, Options options);
  // From settings read already (parse_settings).
  [[nodiscard]] static Result<Updater> build(Settings settings, Options options);

  // Nothing when the host announces no newer build for this platform.
  [[nodiscard]] Result<std::optional<Update>> check() const;

  // The release file, streamed into a private file beside `target` (the AppImage it is to replace)
  // and checked against the configured key while it streams: a prehashed signature needs only the
  // running digest; a legacy one reads the finished file back through a read-only mapping. Memory
  // use does not grow with the release's size. The signature's key and trusted comment are checked
  // before the request, so a release that would be refused anyway is not fetched. On any failure,
  // a cancel included, the file is removed and `target` is not touched.
  [[nodiscard]] Result<StagedRelease> download(const Update& update, const std::filesystem::path& target,
                                               const ProgressFn& on_chunk, const FinishFn& on_finish,
                                               const CancelFn& cancelled = {}) const;

  // download() and then the AppImage installation over `target` (install_appimage).
  [[nodiscard]] Status download_and_install(const Update& update, const std::filesystem::path& target,
                                            const ProgressFn& on_chunk, const FinishFn& on_finish,
                                            const CancelFn& cancelled = {}) const;

  [[nodiscard]] const Settings& settings() const { return settings_; }

 private:
  Updater(Settings settings, Options options, Version current)
      : settings_(std::move(settings)), options_(std::move(options)), current_(std::move(current)) {}

  Settings settings_;
  Options options_;
  Version current_;
};

// The rule for every URL the updater fetches, the first and each redirect target: https, with a
// host and no user part.
[[nodiscard]] Status check_hop(std::string_view url);

// "404 Not Found": the status code and its reason phrase (the standard one when the server sent none).
[[nodiscard]] std::string status_text(long status, std::string_view reason);

}  // namespace trovana::updater
