#pragma once
// Test helpers: temporary directories, files, and release signatures made by the minisign tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "support/temp_dir.hpp"

namespace trovana::updater::test {

namespace stdfs = std::filesystem;

using TempDir = trovana::testing::TempDir;

inline void write_file(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << p;
}

inline std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline stdfs::path source_dir() {
  const char* dir = std::getenv("TROVANA_SOURCE_DIR");
  return dir ? stdfs::path(dir) : stdfs::path(TROVANA_TEST_SOURCE_DIR);
}

inline stdfs::path dev_secret_key() {
  return source_dir() / "dev-keys-NOT-FOR-RELEASE" / "native-update.dev.key";
}
inline std::string dev_public_key_b64() {
  std::string s = read_file(source_dir() / "dev-keys-NOT-FOR-RELEASE" / "native-update.dev.pub.b64");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

inline int run(const std::string& command) {
  return std::system((command + " </dev/null >/dev/null 2>&1").c_str());
}

struct SignOptions {
  bool legacy = false;          // minisign -l: the signature covers the file itself
  std::string trusted_comment;  // empty: minisign's default (timestamp and file name)
  stdfs::path secret_key = dev_secret_key();
};

// The signature file minisign writes for `file`, as base64 (the form the manifest carries).
inline std::string minisign_sign(const stdfs::path& file, const SignOptions& o = {}) {
  const stdfs::path sig = file.string() + ".minisig";
  std::string cmd =
      "minisign -S -s '" + o.secret_key.string() + "' -m '" + file.string() + "' -x '" + sig.string() + "'";
  if (o.legacy) cmd += " -l";
  if (!o.trusted_comment.empty()) cmd += " -t '" + o.trusted_comment + "'";
  EXPECT_EQ(run(cmd), 0) << cmd;
  return crypto::base64_encode(read_file(sig));
}

// A fresh key pair without a password: its secret key path and base64 public key file.
struct KeyPair {
  stdfs::path secret;
  std::string public_b64;
};
inline KeyPair minisign_generate(const stdfs::path& dir) {
  const stdfs::path pub = dir / "other.pub", sec = dir / "other.key";
  const std::string cmd = "minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "'";
  EXPECT_EQ(run(cmd), 0) << cmd;
  return {sec, crypto::base64_encode(read_file(pub))};
}

// Collects the log records (INFO and above) of one test as "[target][LEVEL] message".
class LogCapture {
 public:
  LogCapture() {
    log::uninstall();
    EXPECT_TRUE(log::install(sink_));
    log::set_max_level(log::Level::Info);
  }
  ~LogCapture() { log::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }

 private:
  struct Sink : log::Sink {
    void write(const log::Record& r) override {
      std::lock_guard lock(mutex);
      lines.push_back(fmt::format("[{}][{}] {}", r.target, log::level_name(r.level), r.message));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace trovana::updater::test
