#pragma once
// The update check: fetch the signed latest.json, prove it, judge it against the device's bundle
// state, then report, install the named bundle for the next start, or arrange a return to the
// embedded bundle. One check at a time; the state lock is never held across a network request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/http.hpp"
#include "common/result.hpp"
#include "plugin/ota/model.hpp"

namespace trovana::assets {
struct EmbeddedAssetTable;
}

namespace trovana::ota {

class PluginState;

inline constexpr std::uint32_t kPointerSchema = 1;
inline constexpr std::uint64_t kCheckInterval = 21600;  // seconds after a completed check
inline constexpr std::uint64_t kRetrySpacing = 600;     // seconds after any attempt
inline constexpr std::size_t kPointerBodyLimit = 65536;
// What one release whose install fails can cost, whoever asks for the check (the worker, a focus
// event or a page's ota_check, forced or not). The attempts are recorded in the state
// (failedInstall), so they hold across checks and starts; a release is its version and archive
// digest, so a re-published one starts afresh, and a successful install clears the record.
// - attempts: at most kMaxInstallAttempts failed attempts per kInstallAttemptWindow seconds,
//   counted from the first; then the check reports that it holds the release back, and completes.
// - spacing: an attempt at a release that failed before waits kInstallRetrySpacing seconds after
//   the last one; until then the check fails at once, without a request beyond latest.json.
// - time: every request of one attempt stops once kInstallTimeLimit has passed since it began
//   (besides each request's own limit), however many files it fetches.
// - bytes: one attempt fetches at most one and a half archives (the file-by-file way's plan keeps
//   it to half the archive before the archive itself); after the file-by-file way failed once for
//   a release, its later attempts take the archive alone (see InstallAttempt).
inline constexpr std::uint32_t kMaxInstallAttempts = 3;
inline constexpr std::uint64_t kInstallAttemptWindow = 86400;  // seconds
inline constexpr std::uint64_t kInstallRetrySpacing = 600;     // seconds
inline constexpr std::chrono::seconds kInstallTimeLimit{600};
// The outcome of a check in a process that does not own the OTA directory (see OtaDirLock).
inline constexpr std::string_view kNotOwnerOutcome = "another process of the program manages the bundles";

// latest.json's body: the envelope, its signature over the exact bytes of `signed`, and the pointer
// parsed from those bytes. Errors: "latest.json is not an envelope: ...", the signature texts,
// "latest.json pointer is invalid: ...".
[[nodiscard]] Result<Pointer> read_signed_pointer(std::string_view body, std::string_view trusted_key);

// The rules every accepted pointer obeys (schema, channel, issue time, rollback, bundle fields).
// `channel` is this build's, from the configuration.
[[nodiscard]] Status check_pointer_rules(const Pointer& pointer, std::string_view channel);

// What a check does with an accepted pointer.
struct Report {
  std::string text;
};
struct Install {
  PointerBundle bundle;
  bool rollback = false;
};
struct SwitchToEmbedded {};
using Decision = std::variant<Report, Install, SwitchToEmbedded>;

// The decision rules, applied to the state as it stands (the caller holds the state lock).
[[nodiscard]] Decision decide_update(const State& state, const Pointer& pointer, const BundleMeta& embedded,
                                     std::string_view app_version);

// Everything a check reads and writes; the plugin builds one from its shared state.
struct CheckContext {
  bool enabled = true;
  std::function<std::optional<std::filesystem::path>()> ota_dir;  // nothing until setup found one
  std::string pointer_url;
  std::string channel;
  std::string app_version;
  BundleMeta embedded;
  std::string trusted_key;  // bundle-signing key, 44 characters of base64
  // Files an install may take from the program instead of downloading them; none when empty.
  const assets::EmbeddedAssetTable* embedded_files = nullptr;
  http::ClientOptions http;
  // The shared state the check reads and writes (its locks, the last attempt, the State).
  std::shared_ptr<PluginState> plugin;
  // Whether this process may change the OTA directory (taking it over when its owner has ended);
  // always when empty.
  std::function<bool()> claim_ota_dir;
  // Unix seconds; the system clock when empty.
  std::function<std::uint64_t()> now;
  // All requests of one install attempt together; zero: each request's own limit only.
  std::chrono::milliseconds install_time_limit{kInstallTimeLimit};
};

// The client settings of a check for this program: "Trovana/<version> (OTA)", the time limits,
// ten redirects and the extra CA file.
[[nodiscard]] http::ClientOptions check_http_options(std::string_view app_version, std::uint32_t timeout_s,
                                                     std::uint32_t connect_timeout_s,
                                                     std::string_view extra_ca_file);

// Whether an unforced check would run now: six hours since the last completed check and ten
// minutes since the last attempt.
[[nodiscard]] bool check_due(const CheckContext& context);

// Runs one check. Success is the outcome text (also logged as "OTA check: ..."), failure the error.
// In a process that does not own the OTA directory a check does nothing at all, no request and no
// write, and its outcome is kNotOwnerOutcome; the owner's checks keep the bundles current.
[[nodiscard]] Result<std::string> check_for_update(const CheckContext& context, bool force);

// ---------------------------------------------------------------------------------------------
// Checks of the running plugin


// The check of the plugin's shared state. The context keeps `state` alive.
[[nodiscard]] CheckContext plugin_check_context(const std::shared_ptr<PluginState>& state,
                                                http::ClientOptions http);

// Runs a check; a failure is logged as a warning "OTA check failed: {}" (background checks only).
void check_and_log(const CheckContext& context, bool force);

// The worker's update checks, after its start delay and note replay: for ever, a check when the OTA
// directory is known (the first one forced when no check was attempted yet), then `period`.
[[noreturn]] void run_periodic_checks(const CheckContext& context, std::chrono::milliseconds period);

// A resumed application or a window that gained focus: starts an unforced check on its own thread
// when updates are on, the OTA directory is known and a check is due. Returns whether it did.
bool check_on_event(const CheckContext& context);

}  // namespace trovana::ota
