// The native release commands of trovana-publish: release and verify-release.
#include "publish/release_main.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/config.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "publish/release.hpp"
#include "updater/minisign.hpp"

namespace trovana::publish {

namespace {

namespace stdfs = std::filesystem;

// Returns exit status 1, used when the work itself fails; command-line mistakes go through
// usage_with and its status 2 instead.
int fail_with(const std::string& message) {
  fmt::print(stderr, "trovana-publish: {}\n", message);
  return 1;
}

int usage_with(const std::string& message) {
  fmt::print(stderr, "trovana-publish: {}\nRun 'trovana-publish --help' for the usage.\n", message);
  return 2;
}

// Option values are keyed by the full option name, leading "--" included; a set error means
// parsing stopped at that argument.
struct Parsed {
  std::map<std::string, std::string> values;
  std::vector<std::string> positional;
  std::optional<std::string> error;
  [[nodiscard]] std::optional<std::string> get(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
};

// Parsing starts at argv[2] because argv[1] is the command. Every "--" argument must be one of
// `options` and takes the next argument as its value. For example, "verify-release DIR
// --pubkey-file K" gives positional [DIR] and values {--pubkey-file: K}. The first error ends
// parsing and is returned with whatever was gathered so far.
Parsed parse_args(int argc, char** argv, const std::vector<std::string>& options, std::size_t max_positional) {
  Parsed p;
  for (int i = 2; i < argc; ++i) {
    const std::string k = argv[i];
    if (k.starts_with("--")) {
      if (std::find(options.begin(), options.end(), k) == options.end()) {
        p.error = fmt::format("unknown option {}", k);
      } else if (i + 1 >= argc) {
        p.error = fmt::format("{} needs a value", k);
      } else if (p.values.count(k)) {
        p.error = fmt::format("{} given twice", k);
      } else {
        // The value is taken as given, even when it begins with "--", so "--notes --url" stores
        // "--url" as the notes.
        p.values[k] = argv[++i];
        continue;
      }
      return p;
    }
    // With max_positional 0, as release passes, any bare argument is an error.
    if (p.positional.size() == max_positional) {
      p.error = fmt::format("unexpected argument {}", k);
      return p;
    }
    p.positional.push_back(k);
  }
  return p;
}

// The password of an encrypted key: typed at the terminal without echo, or the first line of
// standard input when that is not a terminal (scripts pipe it in, as with minisign itself).
Result<std::string> read_password() {
  std::string line;
  // Only a terminal gets the prompt and echo handling; piped input is read silently.
  if (::isatty(STDIN_FILENO)) {
    fmt::print(stderr, "Password: ");
    std::fflush(stderr);
    termios old{};
    // If the terminal settings cannot be read, echo stays on and the later restore is skipped.
    const bool have_tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (have_tty) {
      termios quiet = old;
      // Only ECHO is cleared, so line editing and Enter still work while typing.
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::getline(std::cin, line);
    // The saved settings are restored right after reading; TCSAFLUSH also drops any input typed
    // but not yet read.
    if (have_tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // Ends the prompt line, since the user's Enter was not echoed.
    fmt::print(stderr, "\n");
  } else if (!std::getline(std::cin, line)) {
    return fail("the secret key is encrypted: give its password on standard input");
  }
  // Drops the CR that a CRLF line from a piped Windows-style file leaves behind.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The public key as the updater configuration holds it (152 characters of base64), read from either
// that form or the two-line public key file minisign writes.
Result<std::string> read_pubkey_file(const std::string& path) {
  auto text = fs::read_file(path);
  if (!text) return fail("{}: {}", path, text.error());
  // The whole file, comment line and newlines included, is base64-encoded, since that is the form
  // the configuration holds.
  if (text->starts_with("untrusted comment:")) return crypto::base64_encode(*text);
  std::string b64 = *text;
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r' || b64.back() == ' ')) b64.pop_back();
  return b64;
}

// The public key this build of the program trusts.
Result<std::string> configured_pubkey() {
  // The trusted key is the "pubkey" string of the build's updater settings JSON, parsed strictly.
  auto settings = json::parse_strict(config::app_config().updater_settings);
  if (!settings) return fail("updater settings: {}", settings.error());
  auto r = json::ObjectReader::of(*settings, "updater settings");
  if (!r) return fail(r.error());
  auto pubkey = r->string("pubkey");
  if (!pubkey) return fail("updater settings: {}", pubkey.error());
  return *pubkey;
}

}  // namespace

const char* const kReleaseUsage = R"(
  release --appimage FILE --version V --key SECRET.key --url URL --out DIR
          [--notes TEXT] [--pub-date RFC3339 (default now)]
      Publishes a native release for the self-updater: DIR/<name> (a copy of the AppImage, <name>
      being the URL's last path segment; a URL ending in / gets Trovana_Global_V_amd64.AppImage),
      its minisign signature DIR/<name>.minisig whose trusted comment carries version:V, and
      DIR/update.json naming it for linux-x86_64-appimage and linux-x86_64. SECRET.key is a
      minisign secret key; the password of an encrypted one is asked at the terminal, or read from
      standard input when that is not one. V must be a semantic version, URL one the updater
      fetches, FILE a type 2 AppImage. update.json is written last, and the directory is checked as
      verify-release does before the command succeeds.

  verify-release DIR [--pubkey-file FILE]
      Checks DIR/update.json and the release files it names (looked for in DIR) with the
      self-updater's own code: manifest, platform entry, URL, minisign signature and the signed
      version. FILE is the minisign public key file or its base64 form; default: the key this build
      of the program trusts.
)";

int release_command(int argc, char** argv) {
  const auto a =
      parse_args(argc, argv, {"--appimage", "--version", "--key", "--url", "--out", "--notes", "--pub-date"}, 0);
  if (a.error) return usage_with(*a.error);
  // Presence is checked only after parsing, so an unknown option is reported before a missing one.
  for (const char* k : {"--appimage", "--version", "--key", "--url", "--out"}) {
    if (!a.get(k)) return usage_with(fmt::format("{} is required", k));
  }
  // The path options (--appimage, --key, --out) are not checked for UTF-8, only the text values.
  for (const char* k : {"--version", "--url", "--notes", "--pub-date"}) {
    if (auto v = a.get(k); v && !text::is_valid_utf8(*v)) return usage_with(fmt::format("{} is not valid UTF-8", k));
  }
  ReleaseOptions o;
  o.appimage = *a.get("--appimage");
  o.version = *a.get("--version");
  o.url = *a.get("--url");
  o.notes = a.get("--notes");
  // An empty pub-date tells make_release to use the current time.
  o.pub_date = a.get("--pub-date").value_or("");
  const std::string key_path = *a.get("--key");
  auto key_text = fs::read_file(key_path);
  if (!key_text) return fail_with(fmt::format("{}: {}", key_path, key_text.error()));
  // read_password is only called if the key file turns out to be encrypted.
  auto key = read_minisign_secret_key(*key_text, read_password);
  if (!key) return fail_with(fmt::format("{}: {}", key_path, key.error()));
  auto made = make_release(o, *key, *a.get("--out"));
  if (!made) return fail_with(made.error());
  fmt::print("{}: version {}, {} bytes\n{}\n{}: {}\n", made->release.string(), o.version, made->size,
             made->signature.string(), made->manifest.string(), made->url);
  // A release signed with another key than the one this build trusts is refused by this build; say
  // so, since publishing with a development key by mistake is easy.
  if (auto trusted = configured_pubkey()) {
    auto k = updater::minisign::decode_public_key(*trusted);
    if (k && k->key_id != key->key_id) {
      fmt::print(stderr, "trovana-publish: note: signed with key {}; this build of the program trusts key {}\n",
                 key_id_hex(key->key_id), key_id_hex(k->key_id));
    }
  }
  return 0;
}

int verify_release_command(int argc, char** argv) {
  const auto a = parse_args(argc, argv, {"--pubkey-file"}, 1);
  if (a.error) return usage_with(*a.error);
  if (a.positional.empty()) return usage_with("the release directory is required");
  // An explicit --pubkey-file replaces the build's trusted key entirely.
  auto pubkey = a.get("--pubkey-file") ? read_pubkey_file(*a.get("--pubkey-file")) : configured_pubkey();
  if (!pubkey) return fail_with(pubkey.error());
  // positional[0] exists here because the empty case returned above and parse_args allows at most
  // one.
  auto report = verify_release_dir(a.positional[0], *pubkey);
  if (!report) return fail_with(report.error());
  fmt::print("{}\n", *report);
  return 0;
}

}  // namespace trovana::publish
