#pragma once
// Which bundle a start serves, boot counting of a bundle that has not proved itself, its
// confirmation by the page, and the watchdog that marks it failed when it never confirms.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "plugin/ota/plugin_state.hpp"

namespace trovana::ota {

// Appends a version that failed on this device (once), keeping the newest 32.
void blacklist_add(State& state, std::string_view version);
[[nodiscard]] bool is_blacklisted(const State& state, std::string_view version);

// The start decision, at most once per process: applies the pending switch, rolls back a bundle
// that failed, counts the boot, saves and prunes, and publishes the served bundle. Without a data
// directory (or with updates off) the embedded bundle is served and the disk is not touched.
// A later call, or one after force_embedded, does nothing.
// When the state cannot be saved, or another process owns the OTA directory (OtaDirLock), the
// start is not recorded: an unconfirmed bundle is not served (the confirmed bundle it would roll
// back to is, when usable, else the embedded one), the in-memory state is then the one on disk, and only the
// owner removes anything (after a failed save just the transient entries).
const ServedBundle& decide(PluginState& state, const std::optional<std::filesystem::path>& app_data_dir);

// Serves the embedded bundle for the rest of the run when an asset is needed before the decision
// (with one warning). Returns the served bundle either way.
const ServedBundle& served_or_force_embedded(PluginState& state);

// The first bundle_ready of the process: confirms the downloaded bundle this process serves, when it
// is the state's unconfirmed active bundle, and saves. A process that does not own the OTA
// directory, and one whose active bundle another process has switched since this start, change
// and save nothing. The ready watchdog marks only the served bundle failed, by the same rule.
void confirm(PluginState& state);

// Whether this process may change the OTA directory: it owns it, or takes it over now because the
// process that owned it has ended (then the in-memory state is reloaded from disk). False before
// the start decision and without a data directory.
[[nodiscard]] bool claim_ota_dir(PluginState& state);

// On a finished page load: starts the ready watchdog once, if an unconfirmed downloaded bundle is
// served and the page has not reported ready yet. Returns whether it started.
bool arm_watchdog(const std::shared_ptr<PluginState>& state);

}  // namespace trovana::ota
