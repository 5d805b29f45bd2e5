#pragma once
// How the shell reads web files: through exactly one AssetProvider, fixed before the shell is built.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trovana::shell {
class App;
}

namespace trovana::assets {

// The key of a web file: text that always begins with "/".
class AssetPath {
 public:
  // Text that begins with "/" stays as it is; any other text gets "/" put in front.
  explicit AssetPath(std::string_view text) : path_(text.starts_with('/') ? std::string(text) : "/" + std::string(text)) {}
  [[nodiscard]] const std::string& str() const { return path_; }
  friend bool operator==(const AssetPath&, const AssetPath&) = default;

 private:
  std::string path_;
};

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // Called once on the main thread when the event loop starts, after the main window exists.
  virtual void setup(shell::App& app) = 0;
  // The file's complete bytes, or nothing when there is no such file.
  [[nodiscard]] virtual std::optional<std::string> get(const AssetPath& path) = 0;
  [[nodiscard]] virtual std::vector<std::pair<AssetPath, std::string>> list_files() = 0;
  // Script hash sources for the policy of an HTML page.
  [[nodiscard]] virtual std::vector<std::string> csp_hashes(const AssetPath& page) = 0;
};

}  // namespace trovana::assets
