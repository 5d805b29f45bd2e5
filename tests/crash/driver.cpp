// Runs exactly one durable operation of the program against a data directory, so that the sweep
// (sweep.py) can kill it at any file-system call and then check what the next start finds.
//
//   crash_driver serve WORK_DIR PORT_FILE        bundle host: a signed bundle and latest.json over
//                                                 HTTPS on 127.0.0.1; runs until killed
//   crash_driver first-start DATA_DIR            the program's very first start (writes state.json)
//   crash_driver install DATA_DIR PORT           an update check that installs the bundle as pending
//   crash_driver install-delta DATA_DIR PORT     an update check that installs the next bundle file by
//                                                 file, copying what the active bundle holds
//   crash_driver start DATA_DIR                  the start decision (switches to a pending bundle)
//   crash_driver confirm DATA_DIR                a start, then bundle_ready's confirmation
//   crash_driver next-start DATA_DIR             what the next start of the program sees and does
//   crash_driver store DATA_DIR                  a settings-store save of settings.json
//   crash_driver store-load DATA_DIR             the store's reader on settings.json
//   crash_driver appimage DATA_DIR RELEASE_FILE  the self-updater's install over DATA_DIR/Trovana.AppImage
//
// The operation proper runs between two marker calls, open("/.crash-marker/begin") and
// open("/.crash-marker/end"), which fail and change nothing; the sweep counts only the calls between
// them. Just before the first marker an operation on the OTA directory prints "BEGIN " and the
// state.json it starts from (as a JSON string, or null). The environment needs TROVANA_SOURCE_DIR
// (for the development signing key).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "desktop/store.hpp"
#include "plugin/ota/bundle_test_support.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "plugin/ota/check.hpp"
#include "plugin/ota/decide.hpp"
#include "plugin/ota/plugin_state.hpp"
#include "plugin/ota/store.hpp"
#include "plugin/ota/support.hpp"
#include "plugin/ota/verify.hpp"
#include "publish/publish.hpp"
#include "support/loopback_server.hpp"
#include "updater/install.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace trovana;
using json::Json;

constexpr std::string_view kLatestPath = "/trovana-production-catalog/ota/production-global/latest.json";
constexpr std::string_view kArchiveName = "4.12.0_b7.tar.gz";
// The host of the file-by-file install, under its own prefix: 4.13.0 changes one page of 4.12.0+b7.
constexpr std::string_view kDeltaPrefix = "/delta";
constexpr std::string_view kDeltaDir = "/delta/trovana-production-catalog/ota/production-global/";
// A fixed clock, so that two runs of one operation write the same state.
constexpr std::uint64_t kNow = 1924992000;  // 2031-01-01

void marker(const char* which) {
  const std::string path = std::string("/.crash-marker/") + which;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<ota::PluginState> plugin_state(std::string pointer_url = {}) {
  ota::PluginSettings settings;
  settings.embedded = ota::BundleMeta{"4.0.0", "2030-01-01T00:00:00.000Z"};
  settings.app_version = "1.58.0";
  settings.channel = "production-global";
  settings.pointer_url = std::move(pointer_url);
  settings.trusted_key = ota::testing::dev_public_key_b64();
  return std::make_shared<ota::PluginState>(std::move(settings));
}

std::string served_name(const ota::ServedBundle& served) {
  const auto* downloaded = std::get_if<ota::DownloadedBundle>(&served);
  return downloaded ? downloaded->slot.version : "embedded";
}

Json file_text_or_null(const stdfs::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return nullptr;
  return Json(*bytes);
}

void print_begin(const stdfs::path& data_dir) {
  std::cout << "BEGIN " << file_text_or_null(ota::ota_dir_of(data_dir) / ota::kStateFile).dump() << std::endl;
}

std::string noise(std::size_t n) {
  std::string out(n, ' ');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('!' + x % 90);
  }
  return out;
}

std::string sha_hex(std::string_view bytes) {
  return crypto::hex_lower(crypto::sha256(bytes));
}

// 4.13.0 beside 4.12.0+b7 (`base`): the archive, the manifest and its signature, every file in the
// store, and a latest.json whose bundle names them.
int serve_delta(trovana::testing::LoopbackServer& server, const stdfs::path& work, ota::testing::BundleSpec spec,
                const std::string& pem) {
  spec.version = "4.13.0";
  spec.created_at = "2030-02-02T03:04:05.006Z";
  spec.files["index.html"] = "<!doctype html><script>window.booted = 4130;</script>";
  spec.files["img/new/badge.svg"] = "<svg xmlns=\"http://www.w3.org/2000/svg\"><circle r=\"4\"/></svg>";
  const stdfs::path src = work / "4.13.0";
  const std::string archive = ota::testing::make_archive(src, spec);
  auto manifest = fs::read_file(src / "manifest.json");
  auto signature = fs::read_file(src / "manifest.sig");
  if (!manifest || !signature) return 1;
  const std::string dir(kDeltaDir);
  server.serve(dir + "4.13.0.tar.gz", archive);
  server.serve(dir + "4.13.0/manifest.json", *manifest);
  server.serve(dir + "4.13.0/manifest.sig", *signature);
  for (const auto& [path, bytes] : spec.files) server.serve(dir + "files/" + sha_hex(bytes), bytes);

  publish::PointerOptions options;
  options.issued_at = "2030-02-03T00:00:00.000Z";
  options.bundle = ota::PointerBundle{.bundle_version = spec.version,
                                      .created_at = spec.created_at,
                                      .url = "4.13.0.tar.gz",
                                      .sha256 = sha_hex(archive),
                                      .size = archive.size(),
                                      .native_api_level = spec.native_api_level};
  Json pointer = Json::parse(publish::pointer_json(options));
  pointer["bundle"]["delta"] = {{"manifestUrl", "4.13.0/manifest.json"},
                                {"manifestSha256", sha_hex(*manifest)},
                                {"manifestSize", manifest->size()},
                                {"signatureUrl", "4.13.0/manifest.sig"},
                                {"signatureSha256", sha_hex(*signature)},
                                {"signatureSize", signature->size()},
                                {"filesUrl", "files/"}};
  const std::string text = pointer.dump();
  auto sig = publish::sign(pem, text);
  if (!sig) {
    std::cerr << "delta pointer: " << sig.error() << "\n";
    return 1;
  }
  server.serve(dir + "latest.json", trovana::testing::Reply{.body = publish::envelope_json(text, *sig),
                                                            .content_type = "application/json"});
  return 0;
}

int serve(const stdfs::path& work, const stdfs::path& port_file) {
  stdfs::create_directories(work);
  ota::testing::BundleSpec spec;
  spec.version = "4.12.0+b7";
  spec.created_at = "2030-01-02T03:04:05.006Z";
  // A few files in a few directories, so that unpacking makes directories and many writes.
  spec.files["assets/vendor/lib.js"] = std::string(70000, 'v');
  spec.files["img/logo.svg"] = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  // Bytes gzip cannot shrink: with them the archive is large beside one changed page, so the next
  // bundle is installed file by file.
  spec.files["assets/noise.txt"] = noise(8192);
  const std::string archive = ota::testing::make_archive(work / "4.12.0_b7", spec);
  const stdfs::path archive_path = work / kArchiveName;
  auto described = publish::describe_archive(archive_path, std::string(kArchiveName));
  if (!described) {
    std::cerr << "describe: " << described.error() << "\n";
    return 1;
  }
  publish::PointerOptions options;
  options.issued_at = "2030-01-03T00:00:00.000Z";
  options.bundle = *described;
  auto pem = fs::read_file(ota::testing::dev_private_key());
  if (!pem) return 1;
  auto latest = publish::signed_pointer(options, *pem);
  if (!latest) {
    std::cerr << "pointer: " << latest.error() << "\n";
    return 1;
  }
  trovana::testing::LoopbackServer server(
      trovana::testing::LoopbackServer::Options{.scheme = trovana::testing::LoopbackServer::Scheme::Https});
  server.serve(std::string(kLatestPath), trovana::testing::Reply{.body = *latest, .content_type = "application/json"});
  server.serve("/trovana-production-catalog/ota/production-global/" + std::string(kArchiveName), archive);
  if (int st = serve_delta(server, work, spec, *pem); st != 0) return st;
  {
    std::ofstream out(port_file.string() + ".tmp");
    out << server.port() << "\n";
  }
  stdfs::rename(port_file.string() + ".tmp", port_file);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int first_start(const stdfs::path& data_dir) {
  auto state = plugin_state();
  std::cout << served_name(ota::decide(*state, data_dir)) << std::endl;
  return 0;
}

int install(const stdfs::path& data_dir, const std::string& port) {
  const std::string pointer_url = "https://127.0.0.1:" + port + std::string(kLatestPath);
  auto state = plugin_state(pointer_url);
  (void)ota::decide(*state, data_dir);
  auto context = ota::plugin_check_context(
      state, ota::check_http_options("1.58.0", 20, 5, trovana::testing::TestCa::ca_file().string()));
  context.now = [] { return kNow; };
  print_begin(data_dir);
  marker("begin");
  auto outcome = ota::check_for_update(context, true);
  marker("end");
  if (!outcome) {
    std::cout << "check failed: " << outcome.error() << std::endl;
    return 1;
  }
  std::cout << "check: " << *outcome << std::endl;
  return 0;
}

// As install, but the pointer offers the bundle file by file. Any log line means the check left that
// way (a warning when it fell back, an info line when it chose the archive): then this run does not
// test what it is meant to, and it fails.
int install_delta(const stdfs::path& data_dir, const std::string& port) {
  const std::string pointer_url =
      "https://127.0.0.1:" + port + std::string(kDeltaPrefix) + std::string(kLatestPath);
  auto state = plugin_state(pointer_url);
  (void)ota::decide(*state, data_dir);
  auto context = ota::plugin_check_context(
      state, ota::check_http_options("1.58.0", 20, 5, trovana::testing::TestCa::ca_file().string()));
  context.now = [] { return kNow; };
  ota::testing::LogRecorder log;
  print_begin(data_dir);
  marker("begin");
  auto outcome = ota::check_for_update(context, true);
  marker("end");
  if (!outcome) {
    std::cout << "check failed: " << outcome.error() << std::endl;
    return 1;
  }
  std::cout << "check: " << *outcome << std::endl;
  for (const auto& line : log.lines()) {
    if (line.level != log::Level::Info || !line.message.starts_with("OTA check: ")) {
      std::cout << "not file by file: " << line.message << std::endl;
      return 1;
    }
  }
  return 0;
}

int start(const stdfs::path& data_dir) {
  auto state = plugin_state();
  print_begin(data_dir);
  marker("begin");
  const auto& served = ota::decide(*state, data_dir);
  marker("end");
  std::cout << "served " << served_name(served) << std::endl;
  return 0;
}

int confirm(const stdfs::path& data_dir) {
  auto state = plugin_state();
  std::cout << "served " << served_name(ota::decide(*state, data_dir)) << std::endl;
  print_begin(data_dir);
  marker("begin");
  ota::confirm(*state);
  marker("end");
  return 0;
}

// The state as this start finds it, whether each bundle it names verifies, the start decision's
// choice and the OTA directory's entries after it.
int next_start(const stdfs::path& data_dir) {
  const stdfs::path ota_dir = ota::ota_dir_of(data_dir);
  auto state = plugin_state();
  Json report = Json::object();
  auto raw = fs::read_file(ota_dir / ota::kStateFile);
  report["state_raw"] = raw ? Json(*raw) : Json(nullptr);
  Json named = Json::object();
  if (raw) {
    auto parsed = ota::read_state(*raw);
    report["state_error"] = parsed ? Json(nullptr) : Json(parsed.error());
    if (parsed) {
      for (const auto& version : ota::versions_in_use(*parsed)) {
        auto verified = ota::verify_bundle(ota_dir / ota::bundle_dir_name(version), state->settings.trusted_key);
        if (!verified) {
          named[version] = verified.error();
        } else if (verified->manifest.bundle_version != version) {
          named[version] = "directory holds another version";
        } else {
          named[version] = "ok";
        }
      }
    }
  }
  report["named"] = named;
  report["served"] = served_name(ota::decide(*state, data_dir));
  Json entries = Json::array();
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(ota_dir, ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    entries.push_back(it->path().filename().string());
  }
  report["entries"] = entries;
  std::cout << report.dump() << std::endl;
  return 0;
}

int store(const stdfs::path& data_dir) {
  desktop::StoreOptions options;
  options.auto_save.reset();
  auto opened = desktop::Store::open(data_dir / "settings.json", options, nullptr, {});
  if (!opened) {
    std::cout << "open failed: " << opened.error() << std::endl;
    return 1;
  }
  auto& s = **opened;
  s.set("theme", "dark");
  s.set("binders", Json::array({"modern", "legacy"}));
  marker("begin");
  auto saved = s.save();
  marker("end");
  if (!saved) {
    std::cout << "save failed: " << saved.error() << std::endl;
    return 1;
  }
  return 0;
}

int store_load(const stdfs::path& data_dir) {
  desktop::StoreOptions options;
  options.auto_save.reset();
  Json report = Json::object();
  auto opened = desktop::Store::open(data_dir / "settings.json", options, nullptr, {});
  if (!opened) {
    report["error"] = opened.error();
  } else {
    Json entries = Json::object();
    for (auto& [key, value] : (*opened)->entries()) entries[key] = value;
    report["entries"] = entries;
  }
  std::cout << report.dump() << std::endl;
  return 0;
}

int appimage(const stdfs::path& data_dir, const stdfs::path& release_file) {
  auto release = fs::read_file(release_file);
  if (!release) return 1;
  marker("begin");
  auto installed = updater::install_appimage(data_dir / "Trovana.AppImage", *release);
  marker("end");
  if (!installed) {
    std::cout << "install failed: " << installed.error() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return std::string(argc > i ? argv[i] : ""); };
  try {
    if (command == "serve" && argc == 4) return serve(arg(2), arg(3));
    if (command == "first-start" && argc == 3) return first_start(arg(2));
    if (command == "install" && argc == 4) return install(arg(2), arg(3));
    if (command == "install-delta" && argc == 4) return install_delta(arg(2), arg(3));
    if (command == "start" && argc == 3) return start(arg(2));
    if (command == "confirm" && argc == 3) return confirm(arg(2));
    if (command == "next-start" && argc == 3) return next_start(arg(2));
    if (command == "store" && argc == 3) return store(arg(2));
    if (command == "store-load" && argc == 3) return store_load(arg(2));
    if (command == "appimage" && argc == 4) return appimage(arg(2), arg(3));
  } catch (const std::exception& e) {
    std::cerr << command << ": " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: see the comment at the top of tests/crash/driver.cpp\n";
  return 2;
}
