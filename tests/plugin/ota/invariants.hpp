#pragma once
// What must hold in an OTA directory whatever happened to the processes that used it: a kill at any
// instant of a durable operation (the kill-point sweep) or several processes of the program acting
// on it at once. Each check returns the violations it found, one line of text each; none is good.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "plugin/ota/model.hpp"

namespace trovana::ota::testing {

// The OTA directory as the program's readers see it.
struct DirFindings {
  std::optional<std::string> state_text;   // state.json as read; nothing when absent
  std::optional<State> state;              // its record, when the program's reader takes it
  std::string state_error;                 // the reader's error otherwise
  std::map<std::string, std::string> named;  // every version the state needs: "ok" or its fault
  std::vector<std::string> entries;        // names in the directory
};

[[nodiscard]] DirFindings inspect_ota_dir(const std::filesystem::path& ota_dir, std::string_view trusted_key);

// "ok" when the directory of `version` holds a bundle of that version that verifies with the key;
// otherwise what is wrong with it.
[[nodiscard]] std::string bundle_verdict(const std::filesystem::path& ota_dir, std::string_view version,
                                         std::string_view trusted_key);

// state.json is absent, or the program reads it and it is one of `expected`; every bundle it needs
// verifies.
[[nodiscard]] std::vector<std::string> state_violations(const DirFindings& found,
                                                        const std::vector<State>& expected);
// No download, staging directory or state.json.tmp is left (checked after a start).
[[nodiscard]] std::vector<std::string> leftover_violations(const DirFindings& found);
// The served bundle ("embedded" or a version) is the embedded one or a bundle the state names and
// that verifies.
[[nodiscard]] std::vector<std::string> served_violations(const DirFindings& found, std::string_view served);

// The findings as JSON: {"state_raw","state_error","named","entries"}.
[[nodiscard]] json::Json to_json(const DirFindings& found);

}  // namespace trovana::ota::testing
