/*
 * Helpers for the OTA tests: a log recorder, file reading and writing, and shell commands that
 * produce Ed25519 keys, signatures and SHA-256 digests with openssl and sha256sum. LogRecorder
 * swaps a mutex-guarded sink into the global logger for its lifetime, so only one recorder should
 * exist at a time. make_bundle ties the rest together: it writes the www files, hashes them,
 * builds manifest.json from the digests and sizes, then signs it. The dev key helpers need
 * TROVANA_SOURCE_DIR set, and every command failure throws.
 */
#include "plugin/ota/support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace trovana::ota::testing {

// The mutex guards lines because records may be written from another thread while the test reads
// them.
struct LogRecorder::Sink : log::Sink {
  mutable std::mutex mutex;
  std::vector<LogLine> lines;
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex);
    lines.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
};

LogRecorder::LogRecorder() : sink_(std::make_shared<Sink>()) {
  // Any sink already installed is removed first so install can succeed, and the level is lowered
  // to Debug so every record reaches the sink.
  log::uninstall();
  log::set_max_level(log::Level::Debug);
  if (!log::install(sink_)) throw std::runtime_error("cannot install the log recorder");
}

LogRecorder::~LogRecorder() {
  log::uninstall();
}

std::vector<LogLine> LogRecorder::lines() const {
  std::lock_guard lock(sink_->mutex);
  // Returns a copy, so callers can iterate without holding the lock.
  return sink_->lines;
}

std::vector<std::string> LogRecorder::messages() const {
  std::vector<std::string> out;
  for (const auto& l : lines()) out.push_back(l.message);
  return out;
}

void LogRecorder::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->lines.clear();
}

void write_file(const stdfs::path& path, std::string_view bytes) {
  // Missing parent directories are created, and an existing file is truncated.
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked after writing, so a failed open is caught here as well.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  // status is the raw pclose wait status, so a command exiting with 1 reports 256.
  if (status != 0) throw std::runtime_error(fmt::format("`{}` failed with status {}", command, status));
  return out;
}

namespace {
// Each single quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}
// Drops the trailing newlines and spaces that command output ends with.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
}  // namespace

stdfs::path source_dir() {
  const char* dir = std::getenv("TROVANA_SOURCE_DIR");
  if (!dir) throw std::runtime_error("TROVANA_SOURCE_DIR is not set");
  return dir;
}

stdfs::path dev_private_key() {
  return source_dir() / "dev-keys-NOT-FOR-RELEASE" / "bundle-signing.dev.pem";
}

std::string dev_public_key_b64() {
  return trimmed(read_file(source_dir() / "dev-keys-NOT-FOR-RELEASE" / "bundle-signing.dev.pub.b64"));
}

// stderr of the key generation is merged into the captured output, which is discarded; a nonzero
// exit still throws from run.
KeyPair generate_key(const stdfs::path& dir, const std::string& name) {
  KeyPair k;
  k.pem = dir / (name + ".pem");
  (void)run(fmt::format("openssl genpkey -algorithm ed25519 -out {} 2>&1", shell_quote(k.pem.string())));
  // The DER form of an Ed25519 public key ends with the 32 raw key bytes.
  k.public_b64 = trimmed(run(fmt::format("openssl pkey -in {} -pubout -outform DER | tail -c 32 | base64 -w0",
                                         shell_quote(k.pem.string()))));
  return k;
}

// -rawin signs the file's bytes directly, as Ed25519 requires; the signature comes back as a
// single base64 line.
std::string openssl_sign(const stdfs::path& key_pem, const stdfs::path& message_file) {
  return trimmed(run(fmt::format("openssl pkeyutl -sign -inkey {} -rawin -in {} | base64 -w0",
                                 shell_quote(key_pem.string()), shell_quote(message_file.string()))));
}

std::map<stdfs::path, std::string> sha256sum(const std::vector<stdfs::path>& files) {
  std::string command = "sha256sum --";
  for (const auto& f : files) command += " " + shell_quote(f.string());
  std::istringstream lines(run(command));
  std::map<stdfs::path, std::string> out;
  std::string line;
  while (std::getline(lines, line)) {
    // A sha256sum line is 64 hex digits, a space and a mode character, then the path, so the path
    // starts at index 66; shorter lines are skipped.
    if (line.size() < 66) continue;
    out[line.substr(66)] = line.substr(0, 64);
  }
  return out;
}

// Files are listed in spec order with path, sha256 and size, and the manifest text is returned so
// tests can compare it byte for byte.
std::string make_bundle(const stdfs::path& dir, const BundleSpec& spec, const stdfs::path& key_pem) {
  std::vector<stdfs::path> paths;
  for (const auto& [path, bytes] : spec.files) {
    write_file(dir / "www" / path, bytes);
    paths.push_back(dir / "www" / path);
  }
  auto digests = sha256sum(paths);
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& [path, bytes] : spec.files) {
    files.push_back({{"path", path}, {"sha256", digests.at(dir / "www" / path)}, {"size", bytes.size()}});
  }
  // Built as text so the key order is fixed; extra_manifest_keys is inserted raw right after
  // nativeApiLevel, so it must be empty or begin with a comma.
  std::string manifest = fmt::format(
      R"({{"schema":1,"bundleVersion":{},"createdAt":{},"appVersion":{},"nativeApiLevel":{}{},"files":{}}})",
      nlohmann::json(spec.version).dump(), nlohmann::json(spec.created_at).dump(),
      nlohmann::json(spec.app_version).dump(), spec.native_api_level, spec.extra_manifest_keys,
      files.dump(2));
  write_file(dir / "manifest.json", manifest);
  // The signature file is the base64 signature followed by a newline.
  write_file(dir / "manifest.sig", openssl_sign(key_pem, dir / "manifest.json") + "\n");
  return manifest;
}

}  // namespace trovana::ota::testing
