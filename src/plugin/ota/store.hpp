#pragma once
// The OTA directory on disk: state.json, its temporary twin, and one directory per installed
// bundle. Load never fails, save logs its own failure, prune removes whatever is not kept.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "plugin/ota/model.hpp"

namespace trovana::ota {

inline constexpr std::string_view kLogTarget = "trovana_plugin::ota";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kStateTempFile = "state.json.tmp";

// <application data directory>/ota
[[nodiscard]] std::filesystem::path ota_dir_of(const std::filesystem::path& app_data_dir);

// The state in <ota_dir>/state.json; the default state when the file is absent, unreadable or not a
// state record. Nothing is logged and the file is not touched.
[[nodiscard]] State load_state(const std::filesystem::path& ota_dir);

// Writes the state through state.json.tmp and a rename. The temporary file is flushed to stable
// storage before the rename, so a power cut leaves the old or the new state, never an empty file.
// The error is the operating system's text.
[[nodiscard]] Status try_save_state(const std::filesystem::path& ota_dir, const State& state);
// As try_save_state, logging a failure as "OTA: cannot write state: {}" instead of returning it.
void save_state(const std::filesystem::path& ota_dir, const State& state);

// Removes every entry of the OTA directory except state.json and the directories of the kept
// versions, logging each removal. A link is removed as a link, never what it points to.
void prune(const std::filesystem::path& ota_dir, const std::set<std::string>& keep_versions);

// The versions whose directories a state needs: active, previous and a pending bundle.
[[nodiscard]] std::set<std::string> versions_in_use(const State& state);

}  // namespace trovana::ota
