#pragma once
// The bundle plugin's one shared object: what the start decision, the asset overlay, the commands,
// the update check and the plugin's threads all read and write. Created once per application and
// shared by reference counting.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "plugin/ota/model.hpp"
#include "plugin/ota/store.hpp"
#include "plugin/ota/verify.hpp"

namespace trovana::assets {
struct EmbeddedAssetTable;
}

namespace trovana::ota {

// A value set at most once per process. Readers never block on get(); get_or_init() runs its
// initialiser once, and a caller that arrives meanwhile waits for the published value.
template <class T>
class OnceCell {
 public:
  [[nodiscard]] const T* get() const { return value_.load(std::memory_order_acquire); }

  template <class F>
  const T& get_or_init(F&& init) {
    if (const T* v = get()) return *v;
    std::lock_guard lock(init_mutex_);
    if (const T* v = get()) return *v;
    storage_ = std::make_unique<T>(init());
    value_.store(storage_.get(), std::memory_order_release);
    return *storage_;
  }

  // False when a value was set before (the cell keeps it).
  bool set(T value) {
    bool fresh = false;
    (void)get_or_init([&] {
      fresh = true;
      return std::move(value);
    });
    return fresh;
  }

 private:
  std::mutex init_mutex_;
  std::unique_ptr<T> storage_;
  std::atomic<const T*> value_{nullptr};
};

// The bundle served for the whole run: the embedded one, or a downloaded one proved at start.
struct DownloadedBundle {
  Slot slot;  // as it stood after this start's boot count
  std::shared_ptr<const VerifiedBundle> verified;
};
struct EmbeddedBundle {};
using ServedBundle = std::variant<EmbeddedBundle, DownloadedBundle>;

// Fixed at creation.
struct PluginSettings {
  BundleMeta embedded;      // metadata of the compiled-in bundle (or its fallback)
  std::string app_version;  // the program's version
  std::string channel;      // release channel of this build
  std::string pointer_url;  // address of latest.json
  std::string trusted_key;  // Ed25519 key (base64) that signs bundles and pointers
  bool enabled = true;      // over-the-air updates on
  // The compiled-in files, whose recorded digests let an update reuse them; none when empty.
  const assets::EmbeddedAssetTable* embedded_files = nullptr;
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds worker_delay{std::chrono::seconds(5)};
  std::chrono::milliseconds worker_period{std::chrono::seconds(3600)};
};

class PluginState {
 public:
  explicit PluginState(PluginSettings settings) : settings(std::move(settings)) {}
  PluginState(const PluginState&) = delete;
  PluginState& operator=(const PluginState&) = delete;

  const PluginSettings settings;

  // Set by the start decision when it runs with a data directory; unset for the whole run otherwise.
  OnceCell<std::filesystem::path> ota_dir;
  // The process's lock of the OTA directory, taken by the start decision: whether this process may
  // change the directory.
  OnceCell<std::shared_ptr<OtaDirLock>> dir_lock;
  // Whether this process owns the OTA directory (false before the decision and without one).
  [[nodiscard]] bool owns_ota_dir() const {
    const auto* lock = dir_lock.get();
    return lock && (*lock)->owner();
  }
  // The start decision's result (or the embedded bundle when an asset was asked for first).
  OnceCell<ServedBundle> served;

  // The one in-memory State; every reader and writer holds state_mutex. Saves happen under it.
  std::mutex state_mutex;
  State state;

  // Held for the whole of an update check; only ever tried, never waited for.
  std::mutex check_mutex;
  // Unix seconds when the last update check got past its entry tests; 0 before the first.
  std::atomic<std::uint64_t> last_attempt{0};

  std::atomic<bool> ready{false};  // the web bundle reported ready in this process
  std::atomic<bool> armed{false};  // the ready watchdog was started in this process

  // Notes of the start decision: logged at once and kept for a replay once logging is set up.
  void note(std::string message);
  [[nodiscard]] std::vector<std::string> take_notes();

 private:
  std::mutex notes_mutex_;
  std::vector<std::string> notes_;
};

}  // namespace trovana::ota
