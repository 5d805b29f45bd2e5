#pragma once
// The asset overlay: the one asset provider the shell sees. It answers from the downloaded bundle
// the start decision chose, from that bundle's files on disk and only for paths its manifest lists,
// and passes everything through to the embedded provider otherwise.
#include <memory>

#include "app/assets/provider.hpp"
#include "plugin/ota/plugin_state.hpp"

namespace trovana::ota {

class AssetOverlay final : public assets::AssetProvider {
 public:
  AssetOverlay(std::shared_ptr<assets::AssetProvider> inner, std::shared_ptr<PluginState> state);

  // Sets up the embedded provider, then makes the start decision if the plugin has not yet.
  void setup(shell::App& app) override;
  [[nodiscard]] std::optional<std::string> get(const assets::AssetPath& path) override;
  [[nodiscard]] std::vector<std::pair<assets::AssetPath, std::string>> list_files() override;
  [[nodiscard]] std::vector<std::string> csp_hashes(const assets::AssetPath& page) override;

 private:
  // The served downloaded bundle, or nothing when the embedded one is served. Decides for the
  // embedded bundle when asked before the start decision.
  const DownloadedBundle* downloaded();

  std::shared_ptr<assets::AssetProvider> inner_;
  std::shared_ptr<PluginState> state_;
};

}  // namespace trovana::ota
