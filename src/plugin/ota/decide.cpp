#include "plugin/ota/decide.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "plugin/ota/store.hpp"

namespace trovana::ota {

namespace stdfs = std::filesystem;

namespace {
constexpr std::size_t kMaxBlacklist = 32;
}  // namespace

void blacklist_add(State& state, std::string_view version) {
  if (!is_blacklisted(state, version)) state.blacklist.emplace_back(version);
  if (state.blacklist.size() > kMaxBlacklist) {
    state.blacklist.erase(
        state.blacklist.begin(),
        state.blacklist.begin() + static_cast<std::ptrdiff_t>(state.blacklist.size() - kMaxBlacklist));
  }
}

bool is_blacklisted(const State& state, std::string_view version) {
  return std::find(state.blacklist.begin(), state.blacklist.end(), version) != state.blacklist.end();
}

namespace {

// One run of the start decision on a private copy of the state.
class Decision {
 public:
  Decision(PluginState& plugin, stdfs::path ota_dir) : plugin_(plugin), ota_dir_(std::move(ota_dir)) {}

  ServedBundle run() {
    OtaDirLock& dir_lock = **plugin_.dir_lock.get();
    const bool owner = dir_lock.owner();
    // Before anything is read: an owner that is pruning right now finishes first.
    if (!owner) dir_lock.share();
    const State loaded = load_state(ota_dir_);
    State st = loaded;
    apply_pending(st);
    judge_active(st);
    drop_not_newer_than_embedded(st);
    if (st.active && !st.active->confirmed && st.active->boots < UINT32_MAX) ++st.active->boots;

    // Whether this start's state is on disk.
    bool recorded = false;
    if (owner) {
      if (auto saved = try_save_state(ota_dir_, st); saved) {
        recorded = true;
      } else {
        log::error(kLogTarget, "OTA: cannot write state: {}", saved.error());
      }
      if (recorded && dir_lock.alone()) {
        prune(ota_dir_, versions_in_use(st));
      } else {
        // Directories named by the state.json still on disk, or served by another running process,
        // stay. Leftovers of interrupted saves and installs go in any case: a stray state.json.tmp
        // would make every later save fail.
        prune_transient(ota_dir_);
      }
      dir_lock.share();
    } else {
      plugin_.note(
          fmt::format("OTA: another process of the program manages {}; this one changes nothing there",
                      ota_dir_.string()));
    }

    ServedBundle served = EmbeddedBundle{};
    const auto& embedded = plugin_.settings.embedded;
    State in_memory;
    if (st.active && !st.active->confirmed && !recorded) {
      // Without a recorded boot count a bundle that breaks the page would be served on every start
      // and never rolled back, so an unproved bundle waits for a start that can record its boots.
      // Nothing of this start happened, then: the state stays as on disk, so that no later save
      // claims a boot or a used pending switch for a bundle that never ran. The newest bundle that
      // needs no record is served meanwhile: the confirmed one it would roll back to (the active
      // one under a scheduled switch), else the embedded one.
      if (const Slot* fallback = confirmed_fallback(st)) {
        served = DownloadedBundle{*fallback, cache_.at(fallback->version)};
        plugin_.note(fmt::format("OTA: serving bundle {}", fallback->version));
      } else {
        plugin_.note(fmt::format("OTA: serving the embedded bundle {}", embedded.bundle_version));
      }
      in_memory = loaded;
    } else {
      if (st.active) {
        served = DownloadedBundle{*st.active, cache_.at(st.active->version)};
        if (st.active->confirmed) {
          plugin_.note(fmt::format("OTA: serving bundle {}", st.active->version));
        } else {
          plugin_.note(fmt::format("OTA: serving bundle {} (unconfirmed, start {})", st.active->version,
                                   st.active->boots));
        }
      } else {
        plugin_.note(fmt::format("OTA: serving the embedded bundle {}", embedded.bundle_version));
      }
      in_memory = std::move(st);
    }

    {
      std::lock_guard lock(plugin_.state_mutex);
      plugin_.state = std::move(in_memory);
    }
    return served;
  }

 private:
  void apply_pending(State& st) {
    std::optional<Pending> pending = std::exchange(st.pending, std::nullopt);
    if (!pending) return;
    if (std::holds_alternative<PendingEmbedded>(*pending)) {
      st.active.reset();
      st.previous.reset();
      return;
    }
    const Slot& p = std::get<Slot>(*pending);
    if (is_blacklisted(st, p.version) || !usable(p)) return;
    std::optional<Slot> old = std::exchange(st.active, std::nullopt);
    if (old && old->confirmed && old->version != p.version && !is_blacklisted(st, old->version)) {
      old->confirmed = true;
      st.previous = std::move(old);
    }
    if (st.previous && st.previous->version == p.version) st.previous.reset();
    st.active = Slot{p.version, p.created_at, false, 0};
  }

  void judge_active(State& st) {
    if (!st.active) return;
    const Slot& a = *st.active;
    bool keep = true;
    if (!a.confirmed && a.boots >= 2) {
      blacklist_add(st, a.version);
      keep = false;
    } else if (is_blacklisted(st, a.version) || !usable(a)) {
      keep = false;
    }
    if (keep) return;
    std::optional<Slot> v = std::exchange(st.previous, std::nullopt);
    if (v && !is_blacklisted(st, v->version) && usable(*v)) {
      st.active = std::move(v);
    } else {
      st.active.reset();
    }
  }

  void drop_not_newer_than_embedded(State& st) {
    const auto& embedded = plugin_.settings.embedded;
    auto not_newer = [&](const Slot& s) {
      return s.version == embedded.bundle_version || !timestamp_after(s.created_at, embedded.created_at);
    };
    if (st.active && not_newer(*st.active)) st.active.reset();
    if (!st.active) {
      st.previous.reset();
    } else if (st.previous && not_newer(*st.previous)) {
      st.previous.reset();
    }
  }

  // The bundle to roll back to, when it is confirmed and can be served (previous is kept only while
  // it is newer than the embedded bundle).
  const Slot* confirmed_fallback(const State& st) {
    if (!st.previous || !st.previous->confirmed || is_blacklisted(st, st.previous->version)) return nullptr;
    return usable(*st.previous) ? &*st.previous : nullptr;
  }

  // Verifies the slot's directory once per decision; a failure becomes a note.
  bool usable(const Slot& slot) {
    if (cache_.contains(slot.version)) return true;
    std::string reason;
    auto verified = verify_bundle(ota_dir_ / bundle_dir_name(slot.version), plugin_.settings.trusted_key);
    if (!verified) {
      reason = verified.error();
    } else if (verified->manifest.bundle_version != slot.version) {
      reason = "directory holds another version";
    } else if (auto compatible = check_compatibility(
                   verified->manifest.native_api_level, verified->manifest.max_native_api_level,
                   verified->manifest.min_native_version, plugin_.settings.app_version);
               !compatible) {
      reason = compatible.error();
    }
    if (!reason.empty()) {
      plugin_.note(fmt::format("OTA bundle {} is not usable: {}", slot.version, reason));
      return false;
    }
    cache_.emplace(slot.version, std::make_shared<const VerifiedBundle>(std::move(*verified)));
    return true;
  }

  PluginState& plugin_;
  stdfs::path ota_dir_;
  std::map<std::string, std::shared_ptr<const VerifiedBundle>> cache_;
};

}  // namespace

const ServedBundle& decide(PluginState& state, const std::optional<stdfs::path>& app_data_dir) {
  return state.served.get_or_init([&]() -> ServedBundle {
    if (!state.settings.enabled || !app_data_dir) return EmbeddedBundle{};
    auto dir = ota_dir_of(*app_data_dir);
    state.dir_lock.set(OtaDirLock::of(dir));
    state.ota_dir.set(dir);
    return Decision(state, dir).run();
  });
}

const ServedBundle& served_or_force_embedded(PluginState& state) {
  return state.served.get_or_init([]() -> ServedBundle {
    log::warn(kLogTarget, "OTA: asset request before the start decision; using the embedded bundle");
    return EmbeddedBundle{};
  });
}

namespace {

// Whether the state's active bundle is the one this process serves. Another process may have
// switched it since this start (this one took the directory over later): its bundle has not run
// here, and this page's report or silence says nothing about it.
bool serves_active(const State& state, const DownloadedBundle& served) {
  return state.active && state.active->version == served.slot.version &&
         state.active->created_at == served.slot.created_at;
}

}  // namespace

void confirm(PluginState& state) {
  if (state.ready.exchange(true)) return;
  const ServedBundle* served = state.served.get();
  const auto* downloaded = served ? std::get_if<DownloadedBundle>(served) : nullptr;
  if (!downloaded) return;
  std::lock_guard lock(state.state_mutex);
  // A process that does not own the OTA directory never serves an unconfirmed bundle, so it has
  // nothing to record.
  if (!state.owns_ota_dir()) return;
  if (!serves_active(state.state, *downloaded)) return;
  if (!state.state.active->confirmed) {
    state.state.active->confirmed = true;
    state.state.active->boots = 0;
    log::info(kLogTarget, "OTA: bundle confirmed");
  }
  if (const auto* dir = state.ota_dir.get()) save_state(*dir, state.state);
}

bool claim_ota_dir(PluginState& state) {
  if (state.owns_ota_dir()) return true;
  const stdfs::path* dir = state.ota_dir.get();
  const auto* dir_lock = state.dir_lock.get();
  if (!dir || !dir_lock) return false;
  std::lock_guard lock(state.state_mutex);
  if (state.owns_ota_dir()) return true;
  if (!(*dir_lock)->try_own()) return false;
  // The owner has ended. Its saves since this start are on disk, and this process changed nothing.
  state.state = load_state(*dir);
  log::info(kLogTarget, "OTA: this process now manages {}", dir->string());
  return true;
}

namespace {

std::string interval_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

bool arm_watchdog(const std::shared_ptr<PluginState>& state) {
  const ServedBundle* served = state->served.get();
  if (!served) return false;
  const auto* downloaded = std::get_if<DownloadedBundle>(served);
  if (!downloaded || downloaded->slot.confirmed || state->ready.load()) return false;
  if (state->armed.exchange(true)) return false;
  std::thread([state, downloaded] {
    std::this_thread::sleep_for(state->settings.ready_timeout);
    if (state->ready.load()) return;
    log::error(kLogTarget, "OTA: the bundle did not report ready within {}; rolling back on the next start",
               interval_text(state->settings.ready_timeout));
    std::lock_guard lock(state->state_mutex);
    if (!state->owns_ota_dir() || !serves_active(state->state, *downloaded)) return;
    if (!state->state.active->confirmed) state->state.active->boots = 2;
    if (const auto* dir = state->ota_dir.get()) save_state(*dir, state->state);
  }).detach();
  return true;
}

}  // namespace trovana::ota
