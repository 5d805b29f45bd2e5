/*
 * Serves assets from the downloaded bundle that the start decision chose, and passes every request
 * to the inner provider while the embedded bundle is served. Each request first asks
 * served_or_force_embedded. As the header notes, a request that comes before the decision fixes
 * the embedded bundle for the run. Files are read from the bundle's www directory, and only for
 * paths its manifest lists. CSP hashes come from that bundle's page policy table.
 */
#include "plugin/ota/overlay.hpp"

#include "common/fs.hpp"
#include "plugin/ota/decide.hpp"
#include "shell/service.hpp"

namespace trovana::ota {

namespace {

// Shell paths begin with "/" but manifest paths are relative. For example, "//app.js" becomes
// "app.js", so lookups match the manifest's keys.
std::string_view without_leading_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

// Only paths the manifest lists reach the disk; they passed the file path rule, so they stay
// inside the bundle's www directory.
std::optional<std::string> read_listed(const VerifiedBundle& bundle, std::string_view path) {
  if (!bundle.files.contains(std::string(path))) return std::nullopt;
  auto bytes = fs::read_file(bundle.www_dir / path, fs::FileKind::own_data);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

AssetOverlay::AssetOverlay(std::shared_ptr<assets::AssetProvider> inner, std::shared_ptr<PluginState> state)
    : inner_(std::move(inner)), state_(std::move(state)) {}

void AssetOverlay::setup(shell::App& app) {
  inner_->setup(app);
  // Without a data directory the decision still runs, with nothing as its directory.
  std::optional<std::filesystem::path> data_dir;
  if (auto dir = app.app_data_dir()) data_dir = std::move(*dir);
  (void)decide(*state_, data_dir);
}

const DownloadedBundle* AssetOverlay::downloaded() {
  return std::get_if<DownloadedBundle>(&served_or_force_embedded(*state_));
}

std::optional<std::string> AssetOverlay::get(const assets::AssetPath& path) {
  const DownloadedBundle* bundle = downloaded();
  if (!bundle) return inner_->get(path);
  // A listed file that is missing or unreadable gives nothing; it never falls back to the embedded
  // copy.
  return read_listed(*bundle->verified, without_leading_slashes(path.str()));
}

std::vector<std::pair<assets::AssetPath, std::string>> AssetOverlay::list_files() {
  const DownloadedBundle* bundle = downloaded();
  if (!bundle) return inner_->list_files();
  std::vector<std::pair<assets::AssetPath, std::string>> out;
  for (const auto& path : bundle->verified->files) {
    // Unreadable files are left out, and each kept path gets its leading "/" back.
    if (auto bytes = read_listed(*bundle->verified, path))
      out.emplace_back(assets::AssetPath("/" + path), std::move(*bytes));
  }
  return out;
}

std::vector<std::string> AssetOverlay::csp_hashes(const assets::AssetPath& page) {
  const DownloadedBundle* bundle = downloaded();
  if (!bundle) return inner_->csp_hashes(page);
  const auto& table = bundle->verified->page_policy;
  auto it = table.find(std::string(without_leading_slashes(page.str())));
  // A page the policy table does not name gets no hashes; the embedded provider is not consulted.
  if (it == table.end()) return {};
  return it->second;
}

}  // namespace trovana::ota
