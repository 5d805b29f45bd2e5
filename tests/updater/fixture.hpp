#pragma once
// Test helpers: temporary directories, files, and release signatures made by the minisign tool.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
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

// What the kernel reports about the names in one directory while an install runs. A rename within
// the directory shows as one line "rename A -> B"; the AppImage's name shows as "target", any other
// name as "temp1", "temp2", ... in the order they first appear.
class DirectoryEvents {
 public:
  DirectoryEvents(const stdfs::path& dir, std::string target_name) : target_(std::move(target_name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO), 0)
        << std::strerror(errno);
  }
  ~DirectoryEvents() { ::close(fd_); }
  DirectoryEvents(const DirectoryEvents&) = delete;
  DirectoryEvents& operator=(const DirectoryEvents&) = delete;

  std::vector<std::string> take() {
    std::vector<std::string> out;
    std::optional<std::pair<std::uint32_t, std::string>> moved_from;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        const std::string name = e->len ? label(e->name) : "?";
        if (e->mask & IN_MOVED_FROM) {
          if (moved_from) out.push_back("moved away " + moved_from->second);
          moved_from.emplace(e->cookie, name);
          continue;
        }
        if ((e->mask & IN_MOVED_TO) && moved_from && moved_from->first == e->cookie) {
          out.push_back("rename " + moved_from->second + " -> " + name);
          moved_from.reset();
          continue;
        }
        if (moved_from) out.push_back("moved away " + moved_from->second);
        moved_from.reset();
        if (e->mask & IN_MOVED_TO) out.push_back("moved in " + name);
        if (e->mask & IN_CREATE) out.push_back("create " + name);
        if (e->mask & IN_DELETE) out.push_back("delete " + name);
      }
    }
    if (moved_from) out.push_back("moved away " + moved_from->second);
    return out;
  }

 private:
  std::string label(const std::string& name) {
    if (name == target_) return "target";
    auto it = std::find(seen_.begin(), seen_.end(), name);
    if (it == seen_.end()) it = seen_.insert(seen_.end(), name);
    return "temp" + std::to_string(it - seen_.begin() + 1);
  }
  int fd_ = -1;
  std::string target_;
  std::vector<std::string> seen_;
};


}  // namespace trovana::updater::test
