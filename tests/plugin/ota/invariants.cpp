/*
 * Implements the OTA-directory checks declared in the header. inspect_ota_dir gathers everything
 * once: the raw state.json, the program's own reading of it, a verdict for every bundle that state
 * needs and the sorted directory listing. The violation functions then judge only those findings
 * and never touch the disk, so one DirFindings taken after the processes stop can be passed to
 * each check and to to_json for the report.
 */
#include "plugin/ota/invariants.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/fs.hpp"
#include "plugin/ota/store.hpp"
#include "plugin/ota/verify.hpp"

namespace trovana::ota::testing {

namespace stdfs = std::filesystem;

std::string bundle_verdict(const stdfs::path& ota_dir, std::string_view version, std::string_view trusted_key) {
  // The directory comes from bundle_dir_name, so a version with '+' is looked up under its '_'
  // form.
  auto verified = verify_bundle(ota_dir / bundle_dir_name(version), trusted_key);
  if (!verified) return verified.error();
  // A bundle can verify yet carry another manifest version, for example when a directory was
  // filled for one version and named for another.
  if (verified->manifest.bundle_version != version) return "directory holds another version";
  return "ok";
}

DirFindings inspect_ota_dir(const stdfs::path& ota_dir, std::string_view trusted_key) {
  DirFindings found;
  // An absent state.json leaves state_text empty, and neither state, state_error nor named is
  // filled.
  if (auto raw = fs::read_file(ota_dir / kStateFile)) {
    found.state_text = std::move(*raw);
    if (auto parsed = read_state(*found.state_text)) {
      found.state = std::move(*parsed);
      // Verdicts are keyed by version, so a version the state needs twice is verified once.
      for (const auto& version : versions_in_use(*found.state)) {
        found.named[version] = bundle_verdict(ota_dir, version, trusted_key);
      }
    } else {
      // The raw text is kept alongside the error, so state_violations can show what could not be
      // read.
      found.state_error = parsed.error();
    }
  }
  // The error_code overloads never throw: a missing or unreadable directory, or a failed step,
  // ends the listing with what was collected so far.
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(ota_dir, ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    found.entries.push_back(it->path().filename().string());
  }
  // Sorted so the listing is independent of the file system's iteration order.
  std::sort(found.entries.begin(), found.entries.end());
  return found;
}

std::vector<std::string> state_violations(const DirFindings& found, const std::vector<State>& expected) {
  std::vector<std::string> v;
  // No state.json is no violation; a directory where nothing was committed yet is allowed.
  if (!found.state_text) return v;
  if (!found.state) {
    // The {:.120} specifier cuts the quoted state text to at most 120 characters.
    v.push_back(fmt::format("the program cannot read state.json ({}): {:.120}", found.state_error,
                            *found.state_text));
    return v;
  }
  // The state must equal one of the expected states exactly, through State's equality.
  if (std::find(expected.begin(), expected.end(), *found.state) == expected.end()) {
    v.push_back("state.json is none of the expected states: " + *found.state_text);
  }
  for (const auto& [version, verdict] : found.named) {
    // Only verdicts other than "ok" are reported, one line per failing version.
    if (verdict != "ok") v.push_back(fmt::format("bundle {} named by the state does not verify: {}", version, verdict));
  }
  return v;
}

namespace {

// The names of work in progress in an OTA directory, written out here rather than asked of the
// program, so that a fault in what the program takes for a leftover cannot hide the leftover.
bool is_work_in_progress(std::string_view name) {
  return name == "state.json.tmp" || name.starts_with(".download-") || name.starts_with(".staging-");
}

}  // namespace

std::vector<std::string> leftover_violations(const DirFindings& found) {
  std::vector<std::string> left;
  for (const auto& name : found.entries) {
    if (is_work_in_progress(name)) left.push_back(name);
  }
  if (left.empty()) return {};
  // All leftovers share one line, for example "left after the start: .download-a, state.json.tmp".
  return {fmt::format("left after the start: {}", fmt::join(left, ", "))};
}

std::vector<std::string> served_violations(const DirFindings& found, std::string_view served) {
  // Serving the embedded bundle needs no state at all.
  if (served == "embedded") return {};
  auto it = found.named.find(std::string(served));
  // When state.json is absent or unreadable, named is empty, so any served version fails here.
  if (it == found.named.end() || it->second != "ok") {
    return {fmt::format("serves {}, which the state does not name as a verified bundle", served)};
  }
  return {};
}

json::Json to_json(const DirFindings& found) {
  json::Json out = json::Json::object();
  out["state_raw"] = found.state_text ? json::Json(*found.state_text) : json::Json(nullptr);
  // state_error is reported only when a state file exists and could not be read; otherwise it is
  // null.
  out["state_error"] = found.state_text && !found.state ? json::Json(found.state_error) : json::Json(nullptr);
  json::Json named = json::Json::object();
  for (const auto& [version, verdict] : found.named) named[version] = verdict;
  out["named"] = std::move(named);
  out["entries"] = found.entries;
  return out;
}

}  // namespace trovana::ota::testing
