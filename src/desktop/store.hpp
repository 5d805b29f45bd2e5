#pragma once
// The settings store: key-value tables that pages keep in JSON files, written pretty-printed
// through a temporary file and a rename, with a debounced auto-save on the task runtime.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/service.hpp"
#include "shell/tasks.hpp"

namespace trovana::desktop {

using json::Json;

struct StoreOptions {
  std::optional<Json> defaults;  // an object
  // Delay of the save after the last change; nullopt turns auto-save off.
  std::optional<std::chrono::milliseconds> auto_save = std::chrono::milliseconds(100);
  bool create_new = false;         // start from the defaults alone, ignoring an existing file
  bool override_defaults = false;  // defaults win over values read from the file
};

// Reads the page's load options {defaults?, autoSave?: bool|number, createNew?, overrideDefaults?}.
[[nodiscard]] Result<StoreOptions> parse_store_options(const Json* options);

// A store path from a page, resolved against the application data directory. Refused: absolute
// paths, paths that climb out of that directory (also through a symbolic link on disk), and paths
// into the program's own directories there (`ota`, `logs`, in any letter case), so a page can
// overwrite neither other files nor the bundle state and the log.
[[nodiscard]] Result<std::filesystem::path> resolve_store_path(const std::filesystem::path& base,
                                                               std::string_view given);

class Store : public shell::Resource, public std::enable_shared_from_this<Store> {
 public:
  // Called after every change with the `store://change` payload {path, resourceId, key, value, exists}.
  using ChangeFn = std::function<void(const Json& payload)>;

  // Reads the file when it exists (it must hold a JSON object); a missing file gives an empty store.
  [[nodiscard]] static Result<std::shared_ptr<Store>> open(std::filesystem::path path, StoreOptions options,
                                                           shell::TaskRuntime* tasks, ChangeFn on_change);
  ~Store() override;

  void set_resource_id(std::uint32_t rid);
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  void set(const std::string& key, Json value);
  [[nodiscard]] std::optional<Json> get(const std::string& key) const;
  [[nodiscard]] bool has(const std::string& key) const;
  bool erase(const std::string& key);  // true when the key existed
  void clear();
  void reset();  // back to the defaults (empty without defaults)
  [[nodiscard]] std::vector<std::string> keys() const;
  [[nodiscard]] std::vector<Json> values() const;
  [[nodiscard]] std::vector<std::pair<std::string, Json>> entries() const;
  [[nodiscard]] std::size_t length() const;
  [[nodiscard]] Status reload();
  [[nodiscard]] Status save();
  [[nodiscard]] bool save_pending() const;
  // Makes a pending auto-save now (the program is about to end).
  [[nodiscard]] Status flush();

  // Releasing the handle: a pending save is made at once.
  void close() override;

 private:
  struct Change {
    std::string key;
    std::optional<Json> value;
  };
  Store(std::filesystem::path path, StoreOptions options, shell::TaskRuntime* tasks, ChangeFn on_change);

  // The defaults merged with the file; nullopt when there is no file.
  [[nodiscard]] Result<std::optional<Json>> read_entries() const;
  [[nodiscard]] Status write_locked();
  // Records a change: arms the auto-save; the events go out after the lock is released.
  void changed_locked(std::vector<Change>& out, std::string key, std::optional<Json> value);
  void notify(const std::vector<Change>& changes);
  void replace_locked(Json entries, std::vector<Change>& out);
  void saver();

  const std::filesystem::path path_;
  const StoreOptions options_;
  shell::TaskRuntime* tasks_;
  ChangeFn on_change_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Json entries_ = Json::object();
  std::optional<std::uint32_t> rid_;
  bool dirty_ = false;  // a change not yet saved by the auto-save
  bool saver_running_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

// The open stores by resolved path, so that a second load of the same file shares its table.
class StoreRegistry {
 public:
  std::mutex mutex;
  std::map<std::filesystem::path, std::uint32_t> by_path;
};

[[nodiscard]] shell::Service make_store_service();

}  // namespace trovana::desktop
