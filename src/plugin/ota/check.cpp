/*
 * Runs one over-the-air check from start to finish. It fetches latest.json, verifies its signature
 * and rules, and decides against the shared State under `state_mutex`. Depending on that decision,
 * it installs the named bundle, records a pending embedded switch, or only reports. The shared
 * PluginState holds `check_mutex`, which keeps checks one at a time, the atomic `last_attempt`,
 * which spaces them, and the State, which is saved to disk once per successful check. Checks are
 * started either by `run_periodic_checks` on its own thread or by `check_on_event` on a detached
 * thread.
 */
#include "plugin/ota/check.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "plugin/ota/bundle.hpp"
#include "plugin/ota/decide.hpp"
#include "plugin/ota/delta.hpp"
#include "plugin/ota/plugin_state.hpp"
#include "plugin/ota/store.hpp"
#include "plugin/ota/verify.hpp"

namespace trovana::ota {

namespace stdfs = std::filesystem;

namespace {

std::uint64_t system_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before the epoch reads as 0, so the unsigned arithmetic below never starts from a
  // negative value.
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::uint64_t now_of(const CheckContext& c) {
  // A context may bring its own clock; otherwise the system time in seconds is used.
  return c.now ? c.now() : system_now();
}

std::uint64_t since(std::uint64_t now, std::uint64_t then) {
  // Saturating difference: if the clock has gone back, `since(100, 150)` is 0 rather than a huge
  // wrapped value, so nothing looks overdue.
  return now > then ? now - then : 0;
}

// The bundle that runs from the next start: pending, else active, else the embedded one.
struct Target {
  std::string version;
  std::string created_at;
};

Target target_of(const State& state, const BundleMeta& embedded) {
  if (state.pending) {
    // A pending entry that is not a Slot stands for the embedded bundle, so the embedded metadata
    // is the target.
    if (const auto* slot = std::get_if<Slot>(&*state.pending)) return {slot->version, slot->created_at};
    return {embedded.bundle_version, embedded.created_at};
  }
  if (state.active) return {state.active->version, state.active->created_at};
  return {embedded.bundle_version, embedded.created_at};
}

// The bundles on this device an install may take files from: the one served now, then active,
// previous and pending, then the embedded one.
LocalSources local_sources(const CheckContext& c, const stdfs::path& ota_dir) {
  LocalSources sources;
  // Each directory is added once; the first position it is found at decides its place in the
  // order.
  auto add = [&](stdfs::path dir) {
    if (std::find(sources.bundle_dirs.begin(), sources.bundle_dirs.end(), dir) == sources.bundle_dirs.end())
      sources.bundle_dirs.push_back(std::move(dir));
  };
  if (const ServedBundle* served = c.plugin->served.get()) {
    // A served downloaded bundle's `www_dir` lies inside its bundle directory, so the parent is
    // that directory.
    if (const auto* d = std::get_if<DownloadedBundle>(served); d && d->verified)
      add(d->verified->www_dir.parent_path());
  }
  {
    std::lock_guard lock(c.plugin->state_mutex);
    const State& s = c.plugin->state;
    if (s.active) add(ota_dir / bundle_dir_name(s.active->version));
    if (s.previous) add(ota_dir / bundle_dir_name(s.previous->version));
    if (s.pending) {
      if (const auto* slot = std::get_if<Slot>(&*s.pending)) add(ota_dir / bundle_dir_name(slot->version));
    }
  }
  sources.embedded = c.embedded_files;
  return sources;
}

// Whether a failed install record counts against `bundle` now: the same release, within the window
// that its first attempt opened (a record from a clock that has since gone back starts afresh).
bool counts_for(const FailedInstall& f, const PointerBundle& bundle, std::uint64_t now) {
  // The `now >= first_attempt` test comes first so the subtraction cannot wrap. With
  // `first_attempt` 1000, a record counts while `now` is below 1000 + `kInstallAttemptWindow`.
  return f.version == bundle.bundle_version && f.sha256 == bundle.sha256 && now >= f.first_attempt &&
         now - f.first_attempt < kInstallAttemptWindow;
}

}  // namespace

Result<Pointer> read_signed_pointer(std::string_view body, std::string_view trusted_key) {
  auto envelope = read_envelope(body);
  // The order matters: unwrap the envelope, check the signature over `signed_text`, and only then
  // parse that same text.
  if (!envelope) return fail("latest.json is not an envelope: {}", envelope.error());
  // The signature covers exactly the bytes that are parsed next.
  if (auto st = verify_signature(envelope->signed_text, envelope->signature, trusted_key); !st)
    return fail(st.error());
  auto pointer = read_pointer(envelope->signed_text);
  if (!pointer) return fail("latest.json pointer is invalid: {}", pointer.error());
  return pointer;
}

Status check_pointer_rules(const Pointer& p, std::string_view channel) {
  if (p.schema != kPointerSchema) return fail("unsupported pointer schema {}", p.schema);
  if (p.channel != channel) return fail("pointer is for channel {}, not {}", p.channel, channel);
  if (auto st = check_timestamp(p.issued_at); !st) return st;
  // A rollback must name the pointer's own bundle. A disabled pointer may carry no bundle and
  // passes at once; any other pointer without a bundle is refused.
  if (p.rollback_to) {
    if (auto st = check_bundle_version(*p.rollback_to); !st) return st;
    if (!p.bundle || p.bundle->bundle_version != *p.rollback_to) {
      return fail("rollbackTo does not name the pointer's bundle");
    }
  } else if (!p.bundle) {
    if (p.disabled) return {};
    return fail("pointer names no bundle");
  }
  const auto& b = *p.bundle;
  if (auto st = check_bundle_version(b.bundle_version); !st) return st;
  if (auto st = check_sha256(b.sha256); !st) return st;
  if (auto st = check_timestamp(b.created_at); !st) return st;
  if (b.url.empty() || b.url.size() > 2048) return fail("bundle url is invalid");
  return {};
}

Decision decide_update(const State& state, const Pointer& p, const BundleMeta& embedded,
                       std::string_view app_version) {
  const Target t = target_of(state, embedded);
  const bool target_embedded = t.version == embedded.bundle_version;

  // Replay guard: a pointer issued before the newest one already accepted is refused, while an
  // equal `issued_at` still passes.
  if (state.last_issued_at && p.issued_at < *state.last_issued_at) {
    return Report{"latest.json is older than one already seen"};
  }
  if (p.disabled) {
    if (target_embedded) return Report{"OTA disabled"};
    return SwitchToEmbedded{};
  }
  if (!p.bundle) return Report{"no bundle"};
  const PointerBundle& b = *p.bundle;
  if (b.bundle_version == t.version) return Report{"up to date"};
  // Only a bundle that differs from the embedded one and was created after it can be installed.
  // Otherwise the embedded bundle is at least as new, and the last two lines choose between
  // reporting and switching back.
  if (b.bundle_version != embedded.bundle_version && timestamp_after(b.created_at, embedded.created_at)) {
    if (std::find(state.blacklist.begin(), state.blacklist.end(), b.bundle_version) !=
        state.blacklist.end()) {
      return Report{"bundle failed on this device before"};
    }
    if (auto st = check_compatibility(b.native_api_level, b.max_native_api_level, b.min_native_version,
                                      app_version);
        !st) {
      return Report{st.error()};
    }
    // A rollback skips the newer-than-target test. For example, with active version 7 running, a
    // rollback to an older version 5 is still installed.
    if (!p.rollback_to && !timestamp_after(b.created_at, t.created_at)) {
      return Report{"not newer than the current bundle"};
    }
    return Install{b, p.rollback_to.has_value()};
  }
  // A switch to embedded happens only under a rollback and only when the target is not already
  // embedded.
  if (target_embedded || !p.rollback_to) return Report{"embedded bundle is as new"};
  return SwitchToEmbedded{};
}

http::ClientOptions check_http_options(std::string_view app_version, std::uint32_t timeout_s,
                                       std::uint32_t connect_timeout_s, std::string_view extra_ca_file) {
  return http::ClientOptions{
      .user_agent = fmt::format("Trovana/{} (OTA)", app_version),
      .timeout = std::chrono::seconds(timeout_s),
      .connect_timeout = std::chrono::seconds(connect_timeout_s),
      .max_redirects = 10,
      .extra_ca_file = std::string(extra_ca_file),
  };
}

// Two conditions must both hold: the last recorded check is at least `kCheckInterval` old, and the
// last attempt (failed ones included) is at least `kRetrySpacing` old. A `last_attempt` of 0
// always satisfies the second.
bool check_due(const CheckContext& c) {
  const std::uint64_t now = now_of(c);
  std::uint64_t last_check;
  {
    std::lock_guard lock(c.plugin->state_mutex);
    last_check = c.plugin->state.last_check;
  }
  return since(now, last_check) >= kCheckInterval && since(now, c.plugin->last_attempt.load()) >= kRetrySpacing;
}

Result<std::string> check_for_update(const CheckContext& c, bool force) {
  // Reasons for doing nothing are returned as successful outcomes; only real failures come back as
  // errors.
  if (!c.enabled) return std::string("OTA is off in this build");
  const std::optional<stdfs::path> ota_dir = c.ota_dir ? c.ota_dir() : std::nullopt;
  if (!ota_dir) return fail("OTA has no data directory");
  // `try_to_lock`: a second caller gets an outcome back at once instead of waiting for the running
  // check to finish.
  std::unique_lock running(c.plugin->check_mutex, std::try_to_lock);
  if (!running.owns_lock()) return std::string("a check is already running");
  if (c.claim_ota_dir && !c.claim_ota_dir()) return std::string(kNotOwnerOutcome);
  if (!force && !check_due(c)) return std::string("checked recently");
  // The attempt is stamped before any network work, so a check that fails is still spaced by
  // `kRetrySpacing`.
  c.plugin->last_attempt.store(now_of(c));

  if (auto st = check_url_allowed(c.pointer_url); !st) return fail(st.error());
  http::Client client(c.http);
  auto got = client.get_body(http::Request{.url = c.pointer_url,
                                           .headers = {{"Cache-Control", "no-cache"}},
                                           .body_limit = kPointerBodyLimit,
                                           .check_url = check_url_allowed});
  if (!got) return fail("GET {}: {}", c.pointer_url, got.error());
  const std::string& body = got->second;
  if (!text::is_valid_utf8(body)) return fail("GET {}: response body is not valid UTF-8", c.pointer_url);

  auto pointer = read_signed_pointer(body, c.trusted_key);
  if (!pointer) return fail(pointer.error());
  if (auto st = check_pointer_rules(*pointer, c.channel); !st) return fail(st.error());

  // The decision is made under the lock, but the lock is not held during the download and install
  // that follow.
  Decision decision;
  {
    std::lock_guard lock(c.plugin->state_mutex);
    decision = decide_update(c.plugin->state, *pointer, c.embedded, c.app_version);
  }

  std::string outcome;
  if (auto* report = std::get_if<Report>(&decision)) {
    outcome = report->text;
  } else if (auto* install = std::get_if<Install>(&decision)) {
    const PointerBundle& b = install->bundle;
    const stdfs::path dir = *ota_dir / bundle_dir_name(b.bundle_version);
    // A complete copy already on disk (an earlier check installed it) is used as it is.
    auto present = verify_bundle(dir, c.trusted_key);
    // A bundle directory that verifies and matches the pointer is reused as it is, with no
    // download.
    if (!present || !manifest_matches(*present, b)) {
      InstallAttempt attempt;
      const std::uint64_t now = now_of(c);
      std::optional<std::string> held_back;
      {
        std::lock_guard lock(c.plugin->state_mutex);
        const auto& f = c.plugin->state.failed_install;
        // Against a failure record for this release, too many attempts hold the install back until
        // the window ends, which is a plain outcome rather than an error. A retry that comes too
        // soon is an error. An earlier delta failure is passed on as `archive_only`.
        if (f && counts_for(*f, b, now)) {
          if (f->attempts >= kMaxInstallAttempts) {
            held_back =
                fmt::format("bundle {} failed to install {} times; it is tried again a day after the first",
                            b.bundle_version, f->attempts);
          } else if (since(now, f->last_attempt) < kInstallRetrySpacing) {
            return fail("bundle {} failed to install {} s ago; it is tried again {} s after that",
                        b.bundle_version, since(now, f->last_attempt), kInstallRetrySpacing);
          }
          attempt.archive_only = f->delta_failed;
        }
      }
      if (held_back) {
        outcome = std::move(*held_back);
      } else {
        // A time limit of zero means the install has no deadline.
        if (c.install_time_limit.count() > 0) {
          attempt.deadline = std::chrono::steady_clock::now() + c.install_time_limit;
          attempt.time_limit = c.install_time_limit;
        }
        if (auto st = install_bundle(client, *ota_dir, c.pointer_url, b, c.trusted_key,
                                     local_sources(c, *ota_dir), attempt);
            !st) {
          std::lock_guard lock(c.plugin->state_mutex);
          State& s = c.plugin->state;
          auto& f = s.failed_install;
          // A fresh record is started when there is none or when the old one is for another
          // release or another window. Attempts then grow from there, and `delta_failed` is never
          // cleared once set.
          if (!f || !counts_for(*f, b, now)) {
            f = FailedInstall{.version = b.bundle_version, .sha256 = b.sha256, .first_attempt = now};
          }
          ++f->attempts;
          f->last_attempt = now;
          f->delta_failed = f->delta_failed || attempt.delta_failed;
          // This early return skips the final save, so the failure record is saved here.
          // `last_check` stays unchanged, so the check stays due.
          save_state(*ota_dir, s);
          return fail(st.error());
        }
      }
    }
    // An empty outcome means the bundle is installed or already present; a held-back install
    // leaves `pending` untouched.
    if (outcome.empty()) {
      std::lock_guard lock(c.plugin->state_mutex);
      State& s = c.plugin->state;
      s.failed_install.reset();
      if (install->rollback && s.active && s.active->version != b.bundle_version) {
        // A rollback blacklists the active version it replaces, so `decide_update` will not offer
        // that version again.
        blacklist_add(s, s.active->version);
      }
      s.pending = Pending{
          Slot{.version = b.bundle_version, .created_at = b.created_at, .confirmed = false, .boots = 0}};
      outcome = fmt::format("bundle {} runs from the next start", b.bundle_version);
    }
  } else {
    std::lock_guard lock(c.plugin->state_mutex);
    // This branch handles the remaining decision, SwitchToEmbedded.
    c.plugin->state.pending = Pending{PendingEmbedded{}};
    outcome = fmt::format("the embedded bundle {} runs from the next start", c.embedded.bundle_version);
  }

  // One save for the whole check: a process killed between two saves would leave a state that is
  // neither the one before the check nor the one after it.
  {
    std::lock_guard lock(c.plugin->state_mutex);
    State& s = c.plugin->state;
    s.last_check = now_of(c);
    // `last_issued_at` only ever moves forward, and that is the value the replay guard compares
    // with.
    if (!s.last_issued_at || timestamp_after(pointer->issued_at, *s.last_issued_at)) {
      s.last_issued_at = pointer->issued_at;
    }
    save_state(*ota_dir, s);
  }
  log::info(kLogTarget, "OTA check: {}", outcome);
  return outcome;
}

CheckContext plugin_check_context(const std::shared_ptr<PluginState>& state, http::ClientOptions http) {
  const auto& settings = state->settings;
  CheckContext c;
  c.enabled = settings.enabled;
  // The lambdas hold the shared state, so a copied context keeps it alive. The data directory is
  // read at each call rather than once.
  c.ota_dir = [state]() -> std::optional<stdfs::path> {
    if (const stdfs::path* dir = state->ota_dir.get()) return *dir;
    return std::nullopt;
  };
  c.pointer_url = settings.pointer_url;
  c.channel = settings.channel;
  c.app_version = settings.app_version;
  c.embedded = settings.embedded;
  c.trusted_key = settings.trusted_key;
  c.embedded_files = settings.embedded_files;
  c.http = std::move(http);
  c.plugin = state;
  c.claim_ota_dir = [state] { return claim_ota_dir(*state); };
  return c;
}

void check_and_log(const CheckContext& context, bool force) {
  auto r = check_for_update(context, force);
  // Successful outcomes are logged by `check_for_update` itself, so only failures are logged here.
  if (!r) log::warn(kLogTarget, "OTA check failed: {}", r.error());
}

void run_periodic_checks(const CheckContext& context, std::chrono::milliseconds period) {
  // Forced only when nothing (say a focus check) has attempted a check since the start.
  bool force = context.plugin->last_attempt.load() == 0;
  for (;;) {
    // The loop never returns. A round is skipped while no data directory is known, yet it still
    // clears `force` and sleeps for the full period.
    if (context.ota_dir && context.ota_dir()) check_and_log(context, force);
    force = false;
    std::this_thread::sleep_for(period);
  }
}

bool check_on_event(const CheckContext& context) {
  if (!context.enabled || !context.ota_dir || !context.ota_dir() || !check_due(context)) return false;
  // The detached thread owns a copy of the context. `check_mutex` still keeps it from overlapping
  // with a running check.
  std::thread([context] { check_and_log(context, false); }).detach();
  return true;
}

}  // namespace trovana::ota
