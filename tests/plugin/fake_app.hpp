#pragma once
// Stand-ins for the running application and the embedded asset provider, for plugin tests that
// need no window.
#include <map>
#include <stdexcept>

#include "app/assets/provider.hpp"
#include "app/config.hpp"
#include "shell/service.hpp"
#include "shell/tasks.hpp"

namespace trovana::plugin::testing {

class FakeApp final : public shell::App {
 public:
  // The result is returned unchanged, so a test can pass an error to see how a plugin copes
  // without a data directory.
  explicit FakeApp(Result<std::filesystem::path> data_dir) : data_dir_(std::move(data_dir)) {}
  const config::AppConfig& config() const override { return config::app_config(); }
  const std::vector<std::string>& args() const override { return args_; }
  Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  shell::TaskRuntime& tasks() override { return tasks_; }
  shell::ResourceTable& resources() override { return resources_; }
  void emit(std::string_view, const json::Json&) override {}
  void emit_to(std::string_view, std::string_view, const json::Json&) override {}
  // Runs fn before returning, on the caller's thread, so posted work has finished when the plugin
  // call returns.
  void run_on_main(std::function<void()> fn) override { fn(); }
  // Throws on every path, which keeps the [[noreturn]] promise and turns an unexpected restart
  // into a test failure.
  [[noreturn]] void restart() override { throw std::logic_error("restart is not expected in this test"); }

 private:
  Result<std::filesystem::path> data_dir_;
  std::vector<std::string> args_;
  shell::TaskRuntime tasks_{4};
  shell::ResourceTable resources_;
};

// A provider over a map of files, with per-page hashes; counts its setup calls.
class MapProvider final : public assets::AssetProvider {
 public:
  std::map<std::string, std::string> files;                // AssetPath text -> bytes
  std::map<std::string, std::vector<std::string>> hashes;  // AssetPath text -> sources
  // Incremented by each setup call, so a test can check that setup ran exactly once.
  int setups = 0;

  void setup(shell::App&) override { ++setups; }
  // Looks the path up by its text; an unknown path gives nullopt, not an empty file.
  std::optional<std::string> get(const assets::AssetPath& path) override {
    auto it = files.find(path.str());
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::pair<assets::AssetPath, std::string>> list_files() override {
    std::vector<std::pair<assets::AssetPath, std::string>> out;
    for (const auto& [p, b] : files) out.emplace_back(assets::AssetPath(p), b);
    return out;
  }
  // A page with no entry gets an empty list rather than an error.
  std::vector<std::string> csp_hashes(const assets::AssetPath& page) override {
    auto it = hashes.find(page.str());
    return it == hashes.end() ? std::vector<std::string>{} : it->second;
  }
};

}  // namespace trovana::plugin::testing
