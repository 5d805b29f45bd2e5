// trovana-publish: makes signing keys, signed bundle archives and signed latest.json pointers for
// over-the-air web bundle updates, and checks a published directory the way the program does.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/config.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "plugin/ota/check.hpp"
#include "publish/publish.hpp"
#include "publish/release_main.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace trovana;

// Printed unchanged by help, followed by the release commands' usage text. Each option named here
// must also be in the option lists that run passes to parse, because parse refuses any other word.
constexpr const char* kUsage = R"(Usage: trovana-publish COMMAND [OPTIONS]

Commands:
  keygen  --out-dir DIR
      Writes a new Ed25519 signing key: DIR/bundle-signing.pem (private, PKCS#8 PEM, mode 0600) and
      DIR/bundle-signing.pub.b64 (the 44-character public key the program trusts). Existing files
      are never overwritten.

  pack    --key KEY.pem --www DIR --version V --app-version A --out ARCHIVE.tar.gz
          [--native-api-level N (default 2)] [--max-native-api-level N] [--min-native-version X.Y.Z]
          [--commit SHA] [--created-at YYYY-MM-DDTHH:MM:SS.mmmZ (default now)]
      Lists every file below DIR in manifest.json (schema 1, sizes and SHA-256), signs it into
      manifest.sig and writes manifest.json, manifest.sig and www/... as a gzip-compressed tar.
      Beside ARCHIVE it also writes V/manifest.json and V/manifest.sig (the bytes inside the
      archive) and the file store files/<sha256>, one object per distinct file content, shared
      by every version packed into that directory: an object already there with the right bytes
      is kept, a wrong one replaced. Where gzip makes the manifest or an object smaller, X.gz
      is kept beside it, for hosts that send it to clients offering gzip (gzip_static). Publish
      them with the archive for delta updates.
      File names are stored as UTF-8 whatever the locale; a name that is not UTF-8 is refused.
      The archive is written beside ARCHIVE under a temporary name and renamed into place when
      complete, so a failed pack leaves ARCHIVE as it was.

  pointer --key KEY.pem --out latest.json [--channel C (default production-global)]
          [--archive ARCHIVE.tar.gz --url URL [--delta]] [--rollback-to V] [--disabled]
          [--issued-at YYYY-MM-DDTHH:MM:SS.mmmZ (default now)] [--force]
          [--pointer-url URL (default https://<bundle host>/.../C/latest.json)]
      Writes the signed latest.json of a channel. The bundle fields (version, createdAt, native
      needs, sha256, size) are read from the archive; URL is absolute or relative to latest.json,
      whose own address is --pointer-url. A pointer the program would refuse is not written,
      addresses included: https only, plain http only to localhost or 127.0.0.1, no user@.
      With --delta the bundle also names the delta files pack wrote beside ARCHIVE (URLs in the
      directory of URL): programs that know them fetch only the files they lack; others read the
      pointer as before. Refused when those files are missing or not the archive's.
      An issuedAt more than a day ahead of the clock is refused unless --force is given: every
      device that accepts it refuses all pointers issued before it.

  verify  --dir DIR (--pubkey BASE64 | --pubkey-file FILE) [--channel C] [--pointer-url URL]
      Checks DIR/latest.json and the archive it names (looked for in DIR) as the program would,
      with latest.json served at --pointer-url; with delta files, also them and every object of
      the file store the manifest names (size and SHA-256), and that each .gz variant decodes to
      exactly its file.

  help    Shows this text.
)";

// Parsed options of one command. Options that take a value go into values, and bare switches go
// into flags. A switch given twice appears twice in flags, while parse refuses a repeated value
// option.
struct Args {
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;
  // True for a value option or a switch, so pointer can test "--archive" and "--delta" the same
  // way.
  bool has(const std::string& k) const {
    return values.count(k) || std::find(flags.begin(), flags.end(), k) != flags.end();
  }
  // Looks only at value options, so get on a switch such as "--force" always gives nullopt.
  std::optional<std::string> get(const std::string& k) const {
    auto it = values.find(k);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// Runtime failures exit with status 1, and usage_error exits with 2, so scripts can tell a bad
// command line from a failed operation. Because both are noreturn, callers may dereference a
// result right after the check.
[[noreturn]] void die(const std::string& message) {
  fmt::print(stderr, "trovana-publish: {}\n", message);
  std::exit(1);
}

[[noreturn]] void usage_error(const std::string& message) {
  fmt::print(stderr, "trovana-publish: {}\nRun 'trovana-publish --help' for the usage.\n", message);
  std::exit(2);
}

// Values that end up in manifest.json or latest.json, which are JSON and so UTF-8. Paths are bytes
// and may be anything.
const std::vector<std::string> kTextOptions = {
    "--version", "--app-version", "--commit",      "--min-native-version", "--created-at",
    "--channel", "--url",         "--rollback-to", "--issued-at",          "--pointer-url"};

// Checks only the options in kTextOptions that were actually given. It runs at the end of parse,
// so keygen, pack, pointer and verify never see invalid UTF-8 in these values.
void check_text_options(const Args& a) {
  for (const auto& k : kTextOptions) {
    if (auto v = a.get(k); v && !trovana::text::is_valid_utf8(*v))
      usage_error(fmt::format("{} is not valid UTF-8", k));
  }
}

// Reads argv from index first onward. Switches are matched before value options, so a name in both
// lists acts as a switch. A positional word is reported as an unknown option.
Args parse(int argc, char** argv, int first, const std::vector<std::string>& with_value,
           const std::vector<std::string>& flags) {
  Args a;
  for (int i = first; i < argc; ++i) {
    std::string k = argv[i];
    if (std::find(flags.begin(), flags.end(), k) != flags.end()) {
      a.flags.push_back(k);
    } else if (std::find(with_value.begin(), with_value.end(), k) != with_value.end()) {
      // The option is the last word, so there is nothing to take as its value.
      if (i + 1 >= argc) usage_error(fmt::format("{} needs a value", k));
      if (a.values.count(k)) usage_error(fmt::format("{} given twice", k));
      // The next word is taken as the value even if it starts with "--": "--version --out" sets
      // the version to "--out". The ++i makes the loop skip over the value.
      a.values[k] = argv[++i];
    } else {
      usage_error(fmt::format("unknown option {}", k));
    }
  }
  check_text_options(a);
  return a;
}

// Returns the option's value, or ends the program with exit status 2 naming the missing option.
std::string need(const Args& a, const std::string& k) {
  auto v = a.get(k);
  if (!v) usage_error(fmt::format("{} is required", k));
  return *v;
}

// Accepts plain decimal 0 to 4294967295. For example, "2" gives 2, "4294967296" fails the upper
// limit, "12abc" fails because end stops at 'a', and "" fails the empty check. errno is cleared
// first so that an ERANGE from strtoul is not confused with an older error.
std::uint32_t number(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // strtoul would negate "-1" into a large unsigned value, so a leading minus sign is refused
  // explicitly.
  if (text.empty() || *end != '\0' || errno != 0 || v > 0xffffffffUL || text[0] == '-') {
    usage_error(fmt::format("{} must be a whole number, not {}", option, text));
  }
  return static_cast<std::uint32_t>(v);
}

std::string read_or_die(const std::string& path) {
  auto r = fs::read_file(path);
  if (!r) die(fmt::format("{}: {}", path, r.error()));
  return *r;
}

// The temporary file sits beside the target, for example latest.json.tmp next to latest.json, so
// the final rename stays within one directory.
void write_or_die(const stdfs::path& path, const std::string& bytes) {
  auto st = fs::write_file_atomic(path, stdfs::path(path.string() + ".tmp"), bytes);
  if (!st) die(fmt::format("{}: {}", path.string(), st.error()));
}

// Creates `path` as a new file with `mode` (less the umask) and fills it, so the bytes never sit in
// a file with wider access, nor in one that was already there (a file or link at `path` is an
// error). On failure nothing is left at `path`.
trovana::Status write_new_file(const stdfs::path& path, const std::string& bytes, mode_t mode) {
  // O_CREAT with O_EXCL fails if anything already exists at path. O_NOFOLLOW refuses a symlink
  // there, and mode is applied only because the file is being created here.
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return trovana::fail("{}: {}", path.string(), fs::os_error(errno));
  auto st = fs::write_all(fd.get(), bytes);
  // fsync runs before close, so success is reported only once the bytes have been flushed.
  if (st && ::fsync(fd.get()) != 0) st = trovana::fail(fs::os_error(errno));
  // close can report a write error that surfaced late, so its status is kept rather than ignored.
  if (st) st = fd.close();
  if (!st) {
    ::unlink(path.c_str());
    return trovana::fail("{}: {}", path.string(), st.error());
  }
  return {};
}

// Writes the key pair as two new files: the private key with mode 0600 and the public key with
// 0644.
int keygen(const Args& a) {
  stdfs::path dir = need(a, "--out-dir");
  auto priv = dir / "bundle-signing.pem";
  auto pub = dir / "bundle-signing.pub.b64";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as an existing key. Even
  // if a file appears after this check, O_EXCL in write_new_file still refuses it.
  if (stdfs::exists(stdfs::symlink_status(priv, ec)) || stdfs::exists(stdfs::symlink_status(pub, ec))) {
    die(fmt::format("{} already holds a key; move it away first", dir.string()));
  }
  if (auto st = fs::create_dirs(dir); !st) die(fmt::format("{}: {}", dir.string(), st.error()));
  auto key = publish::generate_key();
  if (!key) die(key.error());
  if (auto st = write_new_file(priv, key->private_pem, 0600); !st) die(st.error());
  if (auto st = write_new_file(pub, key->public_b64 + "\n", 0644); !st) {
    ::unlink(priv.c_str());  // half a key pair is no use
    die(st.error());
  }
  // The public key is also printed on its own line so it can be copied into the program's
  // configuration.
  fmt::print("private key: {}\npublic key:  {}\n{}\n", priv.string(), pub.string(), key->public_b64);
  return 0;
}

// Required options are checked in order, starting with --key, which is read as soon as it is
// found. Optional options that are absent keep the defaults of PackOptions.
int pack(const Args& a) {
  publish::PackOptions o;
  auto key = read_or_die(need(a, "--key"));
  o.www_dir = need(a, "--www");
  o.bundle_version = need(a, "--version");
  o.app_version = need(a, "--app-version");
  stdfs::path out = need(a, "--out");
  // Checked with number, so a negative or non-numeric level is a usage error (exit 2) rather than
  // a wrapped value.
  if (auto v = a.get("--native-api-level")) o.native_api_level = number("--native-api-level", *v);
  if (auto v = a.get("--max-native-api-level")) o.max_native_api_level = number("--max-native-api-level", *v);
  o.min_native_version = a.get("--min-native-version");
  o.commit = a.get("--commit");
  o.created_at = a.get("--created-at").value_or("");
  // Creates the directory of --out first so a nested path works. A bare file name has no parent
  // path and goes to the current directory.
  if (out.has_parent_path()) {
    if (auto st = fs::create_dirs(out.parent_path()); !st)
      die(fmt::format("{}: {}", out.parent_path().string(), st.error()));
  }
  auto packed = publish::pack(o, key, out);
  if (!packed) die(packed.error());
  fmt::print("{}: bundle {} created {}, {} files, {} bytes, sha256 {}; file store: {} objects written, {} kept\n",
             out.string(), packed->manifest.bundle_version, packed->manifest.created_at,
             packed->manifest.files.size(), packed->size, packed->sha256, packed->objects_written,
             packed->objects_kept);
  return 0;
}

// Builds a pointer from the options, puts it through the same rules the program applies, and only
// then signs and writes it.
int pointer(const Args& a) {
  auto key = read_or_die(need(a, "--key"));
  stdfs::path out = need(a, "--out");
  publish::PointerOptions o;
  // Without --channel, the channel from the app configuration is used, the same default that
  // verify uses.
  o.channel = a.get("--channel").value_or(std::string(config::app_config().channel));
  o.issued_at = a.get("--issued-at").value_or("");
  o.disabled = a.has("--disabled");
  o.rollback_to = a.get("--rollback-to");
  // Comparing the two has results refuses exactly one of them given, while allowing both or
  // neither.
  if (a.has("--archive") != a.has("--url")) usage_error("--archive and --url go together");
  if (auto archive = a.get("--archive")) {
    auto b = publish::describe_archive(*archive, need(a, "--url"));
    if (!b) die(b.error());
    o.bundle = *b;
    if (a.has("--delta")) {
      // Uses the URL stored by describe_archive rather than the raw option, so the delta files are
      // placed relative to the same address the bundle names.
      auto d = publish::describe_delta(*archive, o.bundle->url);
      if (!d) die(d.error());
      o.bundle->delta = *d;
    }
  } else if (a.has("--delta")) {
    usage_error("--delta needs --archive");
  }
  // The timestamp is filled in before the checks, so they see the value that will actually be
  // signed.
  if (o.issued_at.empty()) o.issued_at = publish::now_timestamp();
  // Refuse to publish what the program would refuse to read.
  ota::Pointer p{.schema = o.schema,
                 .channel = o.channel,
                 .issued_at = o.issued_at,
                 .disabled = o.disabled,
                 .rollback_to = o.rollback_to,
                 .bundle = o.bundle};
  // Every refusal below happens before signing, so a refused pointer leaves nothing written at
  // --out.
  if (auto st = ota::check_pointer_rules(p, o.channel); !st) die(st.error());
  // The default pointer address depends on the chosen channel, so --channel also changes the
  // address that relative URLs are resolved against.
  const std::string pointer_url = a.get("--pointer-url").value_or(publish::default_pointer_url(o.channel));
  if (auto st = publish::check_addresses(pointer_url, p); !st) die(st.error());
  if (o.bundle && o.bundle->delta) {
    if (auto st = publish::check_delta_addresses(pointer_url, *o.bundle->delta); !st) die(st.error());
  }
  // Only the future-timestamp check can be skipped. The pointer rules and address checks above
  // always apply.
  if (!a.has("--force")) {
    if (auto st = publish::check_issued_at_not_ahead(o.issued_at, std::chrono::system_clock::now()); !st)
      die(st.error() + "; --force publishes it anyway");
  }
  auto text = publish::signed_pointer(o, key);
  if (!text) die(text.error());
  // Written atomically, so a reader of latest.json sees either the old pointer or the new one.
  write_or_die(out, *text);
  fmt::print("{}: channel {}, issued {}{}{}{}\n", out.string(), o.channel, o.issued_at,
             o.bundle ? ", bundle " + o.bundle->bundle_version + (o.bundle->delta ? " with delta files" : "")
                      : std::string(", no bundle"),
             o.rollback_to ? " (rollback)" : "", o.disabled ? ", disabled" : "");
  return 0;
}

// --pubkey wins when both --pubkey and --pubkey-file are given.
int verify(const Args& a) {
  stdfs::path dir = need(a, "--dir");
  std::string pub;
  if (auto v = a.get("--pubkey")) {
    pub = *v;
  } else if (auto f = a.get("--pubkey-file")) {
    // Trailing newlines, carriage returns and spaces are stripped next, because keygen writes the
    // public key followed by "\n".
    pub = read_or_die(*f);
    while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r' || pub.back() == ' ')) pub.pop_back();
  } else {
    // usage_error never returns, so pub is always set after this chain.
    usage_error("--pubkey or --pubkey-file is required");
  }
  const std::string channel = a.get("--channel").value_or(std::string(config::app_config().channel));
  auto report = publish::verify_published(
      dir, pub, channel, a.get("--pointer-url").value_or(publish::default_pointer_url(channel)));
  if (!report) die(report.error());
  fmt::print("{}\n", *report);
  return 0;
}

}  // namespace

// Dispatches on argv[1]. A "--help" or "-h" anywhere on the line prints the usage before any
// option parsing, so "pack --help" never fails on missing options.
int run(int argc, char** argv) {
  if (argc < 2) usage_error("no command given");
  std::string cmd = argv[1];
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    fmt::print("{}{}", kUsage, publish::kReleaseUsage);
    return 0;
  }
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      fmt::print("{}{}", kUsage, publish::kReleaseUsage);
      return 0;
    }
  }
  // release and verify-release receive the raw argv and parse it themselves, so check_text_options
  // does not run for them.
  if (cmd == "release") return publish::release_command(argc, argv);
  if (cmd == "verify-release") return publish::verify_release_command(argc, argv);
  if (cmd == "keygen") return keygen(parse(argc, argv, 2, {"--out-dir"}, {}));
  if (cmd == "pack") {
    return pack(parse(argc, argv, 2,
                      {"--key", "--www", "--version", "--app-version", "--out", "--native-api-level",
                       "--max-native-api-level", "--min-native-version", "--commit", "--created-at"},
                      {}));
  }
  if (cmd == "pointer") {
    return pointer(parse(argc, argv, 2,
                         {"--key", "--out", "--channel", "--archive", "--url", "--rollback-to", "--issued-at",
                          "--pointer-url"},
                         {"--disabled", "--force", "--delta"}));
  }
  if (cmd == "verify")
    return verify(
        parse(argc, argv, 2, {"--dir", "--pubkey", "--pubkey-file", "--channel", "--pointer-url"}, {}));
  // usage_error exits the program, so no return is needed after it.
  usage_error(fmt::format("unknown command {}", cmd));
}

// Only std::exception is caught, and it is reported through die with exit status 1.
int main(int argc, char** argv) {
  // Every failure is meant to be a message; should anything still throw, say so instead of aborting.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    die(fmt::format("unexpected error: {}", e.what()));
  }
}
