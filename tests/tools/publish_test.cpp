#include "publish/publish.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "plugin/ota/bundle.hpp"
#include "plugin/ota/check.hpp"
#include "plugin/ota/support.hpp"
#include "plugin/ota/verify.hpp"

namespace trovana::publish {
namespace {

namespace stdfs = std::filesystem;
using namespace trovana::ota::testing;

std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// An Ed25519 private key as PKCS#8 PEM from its 32-byte seed.
std::string pem_from_seed(std::string_view seed_hex) {
  std::string der = hex_to_bytes("302e020100300506032b657004220420") + hex_to_bytes(seed_hex);
  std::string b64 = crypto::base64_encode(der);
  return "-----BEGIN PRIVATE KEY-----\n" + b64 + "\n-----END PRIVATE KEY-----\n";
}

struct Exit {
  int code;
  std::string out;
};
Exit run_status(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

stdfs::path tool() {
  const char* b = std::getenv("TROVANA_BINARY_DIR");
  if (!b) throw std::runtime_error("TROVANA_BINARY_DIR is not set");
  return stdfs::path(b) / "tools/publish/trovana-publish";
}

TEST(PublishSign, MatchesTheRfc8032VectorsAndTheOpensslTool) {
  struct Case {
    std::string seed, public_key, message, signature;
  };
  // RFC 8032 section 7.1, tests 1 to 3.
  const std::vector<Case> cases = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c1"
       "5e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key);
    auto pem = pem_from_seed(c.seed);
    auto pub = public_key_of(pem);
    ASSERT_TRUE(pub) << pub.error();
    EXPECT_EQ(*pub, crypto::base64_encode(hex_to_bytes(c.public_key)));
    auto sig = sign(pem, hex_to_bytes(c.message));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(*sig, crypto::base64_encode(hex_to_bytes(c.signature)));
  }

  // Ed25519 is deterministic: the openssl tool makes the very same signature with the dev key.
  TempDir tmp;
  write_file(tmp.path() / "msg", "{\"schema\":1}\n with bytes \x01\x02");
  auto expected = run("openssl pkeyutl -sign -inkey '" + dev_private_key().string() + "' -rawin -in '" +
                      (tmp.path() / "msg").string() + "' | base64 -w0");
  auto sig = sign(read_file(dev_private_key()), read_file(tmp.path() / "msg"));
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(*sig, expected);
  EXPECT_TRUE(ota::verify_signature(read_file(tmp.path() / "msg"), *sig, dev_public_key_b64()));
}

TEST(PublishSign, GeneratedKeysVerifyWithTheOpensslTool) {
  TempDir tmp;
  auto key = generate_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->public_b64.size(), 44u);
  write_file(tmp.path() / "k.pem", key->private_pem);
  // The public key as the openssl tool derives it from the private one.
  auto from_tool = run("openssl pkey -in '" + (tmp.path() / "k.pem").string() +
                       "' -pubout -outform DER | tail -c 32 | base64 -w0");
  EXPECT_EQ(key->public_b64, from_tool);
  auto sig = sign(key->private_pem, "message");
  ASSERT_TRUE(sig);
  write_file(tmp.path() / "m", "message");
  auto raw = *crypto::base64_decode(*sig);
  write_file(tmp.path() / "sig", std::string(raw.begin(), raw.end()));
  (void)run("openssl pkey -in '" + (tmp.path() / "k.pem").string() + "' -pubout -out '" +
            (tmp.path() / "pub.pem").string() + "'");
  auto verdict =
      run("openssl pkeyutl -verify -pubin -inkey '" + (tmp.path() / "pub.pem").string() + "' -rawin -in '" +
          (tmp.path() / "m").string() + "' -sigfile '" + (tmp.path() / "sig").string() + "'");
  EXPECT_NE(verdict.find("Signature Verified Successfully"), std::string::npos) << verdict;
  // Another key's signature does not verify under this key.
  auto other = generate_key();
  ASSERT_TRUE(other);
  EXPECT_NE(other->public_b64, key->public_b64);
  EXPECT_FALSE(ota::verify_signature("message", *sign(other->private_pem, "message"), key->public_b64));
  EXPECT_FALSE(sign("not a key", "m"));
}

TEST(PublishPack, WritesASignedBundleThatTheTarToolAndTheProgramAccept) {
  TempDir tmp;
  write_file(tmp.path() / "www/index.html", "<script>boot()</script>");
  write_file(tmp.path() / "www/assets/app.js", "console.log(1)");
  write_file(tmp.path() / "www/empty.txt", "");
  PackOptions o{.www_dir = tmp.path() / "www",
                .bundle_version = "1.59.0+2",
                .created_at = "2030-02-01T00:00:00.000Z",
                .app_version = "1.58.0",
                .commit = "abc123",
                .max_native_api_level = 4};
  auto packed = pack(o, read_file(dev_private_key()), tmp.path() / "b.tar.gz");
  ASSERT_TRUE(packed) << packed.error();

  auto listing = run("tar tzf '" + (tmp.path() / "b.tar.gz").string() + "'");
  EXPECT_EQ(listing, "manifest.json\nmanifest.sig\nwww/assets/app.js\nwww/empty.txt\nwww/index.html\n");
  (void)run("mkdir '" + (tmp.path() / "x").string() + "' && tar xzf '" + (tmp.path() / "b.tar.gz").string() +
            "' -C '" + (tmp.path() / "x").string() + "'");
  auto v = ota::verify_bundle(tmp.path() / "x", dev_public_key_b64());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->manifest, packed->manifest);
  EXPECT_EQ(v->manifest.schema, 1u);
  EXPECT_EQ(v->manifest.commit, "abc123");
  EXPECT_EQ(v->manifest.max_native_api_level, 4u);
  EXPECT_FALSE(v->manifest.min_native_version);
  ASSERT_EQ(v->manifest.files.size(), 3u);
  // Digests as sha256sum computes them.
  auto sums = sha256sum({tmp.path() / "www/assets/app.js"});
  EXPECT_EQ(v->manifest.files[0].sha256, sums.begin()->second);
  EXPECT_EQ(v->manifest.files[0].size, 14u);

  auto sum = run("sha256sum '" + (tmp.path() / "b.tar.gz").string() + "' | cut -d' ' -f1");
  EXPECT_EQ(packed->sha256 + "\n", sum);
  EXPECT_EQ(packed->size, stdfs::file_size(tmp.path() / "b.tar.gz"));

  auto described = describe_archive(tmp.path() / "b.tar.gz", "b.tar.gz");
  ASSERT_TRUE(described) << described.error();
  EXPECT_EQ(described->bundle_version, "1.59.0+2");
  EXPECT_EQ(described->sha256, packed->sha256);
  EXPECT_EQ(described->max_native_api_level, 4u);
  EXPECT_TRUE(ota::manifest_matches(*v, *described));
}

TEST(PublishPack, RefusesWhatTheProgramWouldRefuse) {
  TempDir tmp;
  auto key = read_file(dev_private_key());
  struct Case {
    std::string what;
    std::function<void(const stdfs::path&)> setup;
    std::string version;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"no index.html", [](const stdfs::path& w) { write_file(w / "main.js", "x"); }, "1.0.0",
       "has no index.html"},
      {"a link",
       [](const stdfs::path& w) {
         write_file(w / "index.html", "x");
         stdfs::create_symlink("index.html", w / "link.html");
       },
       "1.0.0", "not a regular file"},
      // The manifest is JSON, so its names must be UTF-8; the bad byte is shown escaped.
      {"a name that is not UTF-8",
       [](const stdfs::path& w) {
         write_file(w / "index.html", "x");
         write_file(w / "a\xff\xfe.js", "x");
       },
       "1.0.0", "/a\\xFF\\xFE.js\" is not valid UTF-8"},
      {"bad version", [](const stdfs::path& w) { write_file(w / "index.html", "x"); }, "1.0 beta",
       "invalid bundle version \"1.0 beta\""},
      {"no directory", [](const stdfs::path&) {}, "1.0.0", "not a directory"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto www = tmp.path() / std::to_string(i++);
    if (c.what != "no directory") stdfs::create_directories(www);
    c.setup(www);
    auto r = pack(PackOptions{.www_dir = www, .bundle_version = c.version, .app_version = "1.58.0"}, key,
                  tmp.path() / "out.tar.gz");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

// The locale the tools run under never changes a name: without one, the tool packs non-ASCII
// names as UTF-8, tar reads them back as such, and the program's unpacking gives the same names
// under the C locale and a UTF-8 one, for the tool's archives and for tar's own formats.
TEST(PublishPack, NonAsciiNamesAreUtf8WhateverTheLocale) {
  TempDir tmp;
  const auto t = tool().string();
  const auto d = tmp.path().string();
  const std::vector<std::string> names = {
      "index.html", "\xc3\xa9.js",
      "\xe3\x82\xab\xe3\x83\xbc\xe3\x83\x89/"
      "\xe3\x82\xab\xe3\x83\xbc\xe3\x83\x89.json"};  // é.js, カード/カード.json
  for (const auto& n : names) write_file(tmp.path() / "www" / n, "content of " + n);
  const std::string no_locale = "env -u LANG -u LANGUAGE -u LC_CTYPE LC_ALL=C ";
  auto p =
      run_status(no_locale + t + " pack --key " + dev_private_key().string() + " --www " + d +
                 "/www --version 1.0.0 --app-version 1.58.0 --created-at 2025-01-01T00:00:00.000Z --out " +
                 d + "/pub/1.0.0.tar.gz");
  ASSERT_EQ(p.code, 0) << p.out;
  auto listing = run("LC_ALL=C.UTF-8 tar --quoting-style=literal -tzf " + d + "/pub/1.0.0.tar.gz");
  EXPECT_EQ(listing, "manifest.json\nmanifest.sig\nwww/" + names[0] + "\nwww/" + names[1] + "\nwww/" +
                         names[2] + "\n");

  // The same bundle as tar writes it, in pax form (UTF-8 names in extended headers) and in the old
  // forms (the name's bytes in the header itself).
  (void)run("mkdir " + d + "/src && tar -xzf " + d + "/pub/1.0.0.tar.gz -C " + d + "/src");
  for (const char* format : {"pax", "gnu", "ustar"}) {
    (void)run(std::string("cd ") + d + "/src && LC_ALL=C.UTF-8 tar --format=" + format + " -czf " + d + "/" +
              format + ".tar.gz manifest.json manifest.sig www");
  }
  // A user's locale with a character set that cannot hold every name.
  (void)run("mkdir " + d + "/locales && localedef -i de_DE -f ISO-8859-1 " + d + "/locales/de_DE.ISO-8859-1");
  ASSERT_EQ(::setenv("LOCPATH", (d + "/locales").c_str(), 1), 0);
  for (const std::string archive : {"pub/1.0.0", "pax", "gnu", "ustar"}) {
    for (const char* locale : {"C", "C.UTF-8", "de_DE.ISO-8859-1"}) {
      SCOPED_TRACE(archive + " under " + locale);
      ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr);
      auto staging = tmp.path() / "x";
      auto st = ota::unpack_archive(tmp.path() / (archive + ".tar.gz"), staging);
      std::setlocale(LC_ALL, "C");
      ASSERT_TRUE(st) << st.error();
      auto v = ota::verify_bundle(staging, dev_public_key_b64());
      ASSERT_TRUE(v) << v.error();
      for (const auto& n : names) {
        EXPECT_TRUE(v->files.count(n)) << n;
        EXPECT_EQ(read_file(staging / "www" / n), "content of " + n);
      }
      stdfs::remove_all(staging);
    }
  }
  ::unsetenv("LOCPATH");

  // The whole road without a locale: latest.json for it, checked by the tool as the program would.
  auto ptr = run_status(no_locale + t + " pointer --key " + dev_private_key().string() + " --archive " + d +
                        "/pub/1.0.0.tar.gz --url 1.0.0.tar.gz --out " + d + "/pub/latest.json");
  ASSERT_EQ(ptr.code, 0) << ptr.out;
  auto ok = run_status(no_locale + t + " verify --dir " + d + "/pub --pubkey " + dev_public_key_b64());
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_NE(ok.out.find("bundle 1.0.0 (3 files)"), std::string::npos) << ok.out;

  // A name that is not UTF-8 is refused by name, with no crash and no archive.
  write_file(tmp.path() / "www" / "bad\x80name.js", "x");
  auto bad = run_status(no_locale + t + " pack --key " + dev_private_key().string() + " --www " + d +
                        "/www --version 1.0.1 --app-version 1.58.0 --out " + d + "/pub/1.0.1.tar.gz");
  EXPECT_EQ(bad.code, 1) << bad.out;
  EXPECT_NE(bad.out.find("/bad\\x80name.js\" is not valid UTF-8"), std::string::npos) << bad.out;
  EXPECT_FALSE(stdfs::exists(tmp.path() / "pub/1.0.1.tar.gz"));
  // Option values become JSON too.
  auto bad_option =
      run_status(t + " pack --key " + dev_private_key().string() + " --www " + d +
                 "/www --version 1.0.1 --app-version $(printf '1.\\377') --out " + d + "/pub/o.tar.gz");
  EXPECT_EQ(bad_option.code, 2) << bad_option.out;
  EXPECT_NE(bad_option.out.find("--app-version is not valid UTF-8"), std::string::npos) << bad_option.out;
}

// A pack that fails half-way (here at the file size limit, as on a full disk) leaves neither a
// partial archive nor a temporary file, and an earlier archive of that name stays as it was.
TEST(PublishPack, AFailedPackLeavesNoArchive) {
  TempDir tmp;
  const auto d = tmp.path().string();
  write_file(tmp.path() / "www/index.html", "<p>x</p>");
  std::string noise(256 * 1024, '\0');  // incompressible, far above the limit below
  std::mt19937 random(7);
  for (auto& c : noise) c = static_cast<char>(random());
  write_file(tmp.path() / "www/noise.bin", noise);
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier archive" : "into an empty directory");
    stdfs::remove_all(tmp.path() / "pub");
    stdfs::create_directories(tmp.path() / "pub");
    if (earlier) write_file(tmp.path() / "pub/b.tar.gz", "the earlier archive");
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the tool.
    auto r = run_status("sh -c \"trap '' XFSZ; ulimit -f 64; exec " + tool().string() + " pack --key " +
                        dev_private_key().string() + " --www " + d +
                        "/www --version 1.0.0 --app-version 1.58.0 --out " + d + "/pub/b.tar.gz\"");
    EXPECT_EQ(r.code, 1) << r.out;
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(tmp.path() / "pub")) left.push_back(e.path().filename());
    EXPECT_EQ(left, earlier ? std::vector<std::string>{"b.tar.gz"} : std::vector<std::string>{});
    if (earlier) {
      EXPECT_TRUE(read_file(tmp.path() / "pub/b.tar.gz") == "the earlier archive");
    }
  }
}

// The private key is never readable by others, not even for a moment: with umask 000, so that
// nothing narrows a wider request, every file the tool creates on the way to the key is created
// new (O_EXCL) with mode 0600, and the key ends up 0600.
TEST(PublishTool, KeygenCreatesThePrivateKeyOwnerOnlyFromTheStart) {
  TempDir tmp;
  const auto d = tmp.path().string();
  // LeakSanitizer cannot run under ptrace; sanitizer builds trace the tool with it off.
  auto r = run_status("sh -c 'umask 000; exec env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=open,openat,creat -o " + d + "/trace " +
                      tool().string() + " keygen --out-dir " + d + "/keys'");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(stdfs::status(tmp.path() / "keys/bundle-signing.pem").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  std::vector<std::string> creates;
  std::istringstream trace(read_file(tmp.path() / "trace"));
  for (std::string line; std::getline(trace, line);) {
    if (line.find("/keys/bundle-signing.pem") != std::string::npos &&
        line.find("O_CREAT") != std::string::npos)
      creates.push_back(line);
  }
  ASSERT_EQ(creates.size(), 1u) << ::testing::PrintToString(creates);
  EXPECT_NE(creates[0].find("/keys/bundle-signing.pem\", "), std::string::npos) << creates[0];
  EXPECT_NE(creates[0].find("O_EXCL"), std::string::npos) << creates[0];
  EXPECT_NE(creates[0].find(", 0600)"), std::string::npos) << creates[0];
}

// pointer and verify refuse exactly the addresses the program's check refuses: the pointer URL
// (where latest.json is served) and the archive URL resolved against it, by the URL rule.
TEST(PublishTool, PointerAndVerifyApplyTheProgramsUrlRule) {
  TempDir tmp;
  const auto t = tool().string();
  const auto d = tmp.path().string();
  write_file(tmp.path() / "www/index.html", "<p>x</p>");
  stdfs::create_directories(tmp.path() / "pub");
  auto packed = pack(PackOptions{.www_dir = tmp.path() / "www",
                                 .bundle_version = "1.0.0",
                                 .created_at = "2025-01-01T00:00:00.000Z",
                                 .app_version = "1.58.0"},
                     read_file(dev_private_key()), tmp.path() / "pub/b.tar.gz");
  ASSERT_TRUE(packed) << packed.error();
  struct Case {
    std::string url;
    std::string pointer_url;  // empty: not given
    std::string refused;      // empty: accepted
  };
  const std::vector<Case> cases = {
      {"http://cdn.example.com/b.tar.gz", "", "refusing URL http://cdn.example.com/b.tar.gz (https only)"},
      {"https://user@cdn.example.com/b.tar.gz", "",
       "refusing URL https://user@cdn.example.com/b.tar.gz (https only)"},
      {"https:///b.tar.gz", "", "refusing URL https:///b.tar.gz (https only)"},
      {"http://192.168.1.5/b.tar.gz", "", "refusing URL http://192.168.1.5/b.tar.gz (https only)"},
      {"http://localhost:8080/b.tar.gz", "", ""},
      {"https://cdn.example.com/x/b.tar.gz", "", ""},
      {"./b.tar.gz", "", ""},
      {"./b.tar.gz", "http://bundles.example.com/ota/latest.json",
       "refusing URL http://bundles.example.com/ota/latest.json (https only)"},
      {"b.tar.gz", "http://127.0.0.1:9000/ota/latest.json", ""},
      {"b.tar.gz", "https://bundles.example.com/ota/latest.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " from " + c.pointer_url);
    const std::string pointer_url = c.pointer_url.empty() ? "" : " --pointer-url " + c.pointer_url;
    stdfs::remove(tmp.path() / "pub/latest.json");
    auto made =
        run_status(t + " pointer --key " + dev_private_key().string() + " --archive " + d +
                   "/pub/b.tar.gz --url '" + c.url + "'" + pointer_url + " --out " + d + "/pub/latest.json");
    if (c.refused.empty()) {
      EXPECT_EQ(made.code, 0) << made.out;
    } else {
      EXPECT_EQ(made.code, 1) << made.out;
      EXPECT_NE(made.out.find(c.refused), std::string::npos) << made.out;
      EXPECT_FALSE(stdfs::exists(tmp.path() / "pub/latest.json"));
    }

    // The same pointer, signed all the same, as verify finds it published.
    auto bundle = describe_archive(tmp.path() / "pub/b.tar.gz", c.url);
    ASSERT_TRUE(bundle) << bundle.error();
    auto latest = signed_pointer(PointerOptions{.issued_at = "2025-01-02T00:00:00.000Z", .bundle = *bundle},
                                 read_file(dev_private_key()));
    ASSERT_TRUE(latest) << latest.error();
    write_file(tmp.path() / "pub/latest.json", *latest);
    auto verdict =
        run_status(t + " verify --dir " + d + "/pub --pubkey " + dev_public_key_b64() + pointer_url);
    if (c.refused.empty()) {
      EXPECT_EQ(verdict.code, 0) << verdict.out;
    } else {
      EXPECT_EQ(verdict.code, 1) << verdict.out;
      EXPECT_NE(verdict.out.find(c.refused), std::string::npos) << verdict.out;
    }
  }
}

// One pointer issued far ahead makes every device that saw it refuse all later pointers until
// then, so pointer refuses an issuedAt more than a day ahead of the clock unless forced.
TEST(PublishTool, PointerRefusesAnIssuedAtMoreThanADayAhead) {
  TempDir tmp;
  const auto t = tool().string();
  const auto d = tmp.path().string();
  auto in_hours = [](int hours) {
    auto s = run("date -u -d '" + std::to_string(hours) + " hours' +%Y-%m-%dT%H:%M:%S.000Z");
    return s.substr(0, s.size() - 1);
  };
  struct Case {
    std::string issued_at;
    std::string extra;
    bool refused;
  };
  const std::vector<Case> cases = {
      {in_hours(25), "", true},  {"9999-12-31T23:59:59.999Z", "", true},  {in_hours(25), " --force", false},
      {in_hours(23), "", false}, {"2025-01-01T00:00:00.000Z", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issued_at + c.extra);
    stdfs::remove(tmp.path() / "latest.json");
    auto r = run_status(t + " pointer --key " + dev_private_key().string() + " --disabled --issued-at " +
                        c.issued_at + c.extra + " --out " + d + "/latest.json");
    if (c.refused) {
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_NE(r.out.find("issuedAt " + c.issued_at + " is more than a day ahead of the clock"),
                std::string::npos)
          << r.out;
      EXPECT_FALSE(stdfs::exists(tmp.path() / "latest.json"));
    } else {
      EXPECT_EQ(r.code, 0) << r.out;
      auto pointer = ota::read_signed_pointer(read_file(tmp.path() / "latest.json"), dev_public_key_b64());
      ASSERT_TRUE(pointer) << pointer.error();
      EXPECT_EQ(pointer->issued_at, c.issued_at);
    }
  }
}

TEST(PublishTool, KeygenPackPointerVerifyRoundTrip) {
  TempDir tmp;
  const auto t = tool().string();
  const auto d = tmp.path().string();
  write_file(tmp.path() / "www/index.html", "<script>ok()</script>");
  write_file(tmp.path() / "www/a/b.css", "body{}");

  auto help = run_status(t + " --help");
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: trovana-publish"), std::string::npos);
  auto bad = run_status(t + " pack --www x");
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.out.find("--key is required"), std::string::npos) << bad.out;
  EXPECT_EQ(run_status(t + " frobnicate").code, 2);
  EXPECT_EQ(run_status(t).code, 2);

  auto kg = run_status(t + " keygen --out-dir " + d + "/keys");
  ASSERT_EQ(kg.code, 0) << kg.out;
  EXPECT_EQ(stdfs::status(tmp.path() / "keys/bundle-signing.pem").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  auto again = run_status(t + " keygen --out-dir " + d + "/keys");
  EXPECT_EQ(again.code, 1);  // never overwrites a key

  const std::string key = d + "/keys/bundle-signing.pem";
  const std::string pub = d + "/keys/bundle-signing.pub.b64";
  auto p = run_status(t + " pack --key " + key + " --www " + d +
                      "/www --version 1.59.0 --app-version 1.58.0 --out " + d +
                      "/pub/1.59.0.tar.gz --created-at 2030-02-01T00:00:00.000Z");
  ASSERT_EQ(p.code, 0) << p.out;
  auto ptr = run_status(t + " pointer --key " + key + " --archive " + d +
                        "/pub/1.59.0.tar.gz --url ./1.59.0.tar.gz --out " + d +
                        "/pub/latest.json --issued-at 2025-02-02T00:00:00.000Z");
  ASSERT_EQ(ptr.code, 0) << ptr.out;

  // The program's own reading of what was published.
  auto body = read_file(tmp.path() / "pub/latest.json");
  auto pointer = ota::read_signed_pointer(body, read_file(pub).substr(0, 44));
  ASSERT_TRUE(pointer) << pointer.error();
  EXPECT_TRUE(ota::check_pointer_rules(*pointer, "production-global"));
  ASSERT_TRUE(pointer->bundle);
  EXPECT_EQ(pointer->bundle->url, "./1.59.0.tar.gz");
  EXPECT_EQ(pointer->bundle->created_at, "2030-02-01T00:00:00.000Z");
  EXPECT_EQ(pointer->issued_at, "2025-02-02T00:00:00.000Z");
  EXPECT_FALSE(pointer->disabled);

  auto ok = run_status(t + " verify --dir " + d + "/pub --pubkey-file " + pub);
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_NE(ok.out.find("bundle 1.59.0 (2 files)"), std::string::npos) << ok.out;

  // Checked against the wrong key, or after a byte of the archive changed, it fails.
  auto wrong = run_status(t + " verify --dir " + d + "/pub --pubkey " + dev_public_key_b64());
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.out.find("signature does not match a trusted key"), std::string::npos) << wrong.out;
  auto archive = read_file(tmp.path() / "pub/1.59.0.tar.gz");
  archive[archive.size() / 2] ^= 1;
  write_file(tmp.path() / "pub/1.59.0.tar.gz", archive);
  auto tampered = run_status(t + " verify --dir " + d + "/pub --pubkey-file " + pub);
  EXPECT_EQ(tampered.code, 1);
  EXPECT_NE(tampered.out.find("archive does not match latest.json"), std::string::npos) << tampered.out;

  // A pointer that the program would refuse is not written.
  auto refused =
      run_status(t + " pointer --key " + key + " --out " + d + "/pub/latest2.json --rollback-to 1.0.0");
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("rollbackTo does not name the pointer's bundle"), std::string::npos)
      << refused.out;
  EXPECT_FALSE(stdfs::exists(tmp.path() / "pub/latest2.json"));
  auto disabled = run_status(t + " pointer --key " + key + " --out " + d + "/pub/latest.json --disabled");
  ASSERT_EQ(disabled.code, 0) << disabled.out;
  auto off = run_status(t + " verify --dir " + d + "/pub --pubkey-file " + pub);
  EXPECT_EQ(off.code, 0) << off.out;
  EXPECT_NE(off.out.find("disabled"), std::string::npos) << off.out;
}

// The delta files of a published directory as the tools outside the program see them: tar for the
// manifest inside the archive, sha256sum for the objects of the store.
class PublishDelta : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = tmp_.path().string();
    write_file(tmp_.path() / "www/index.html", "<script>boot()</script>");
    write_file(tmp_.path() / "www/assets/app.js", "console.log('1.60.0')");
    // Two names with one content, and an empty file: one object each.
    write_file(tmp_.path() / "www/assets/a.css", "body{}");
    write_file(tmp_.path() / "www/assets/b.css", "body{}");
    write_file(tmp_.path() / "www/empty.txt", "");
    // Compressible: the store also holds its gzip variant.
    std::string big;
    for (int i = 0; i < 200; ++i) big += "export const card" + std::to_string(i) + " = 'card';\n";
    write_file(tmp_.path() / "www/assets/big.js", big);
  }

  Exit pack(const std::string& version, const std::string& out = "pub") {
    return run_status(tool().string() + " pack --key " + dev_private_key().string() + " --www " + d_ +
                      "/www --version " + version +
                      " --app-version 1.58.0 --created-at 2030-02-01T00:00:00.000Z --out " + d_ + "/" + out +
                      "/" + version + ".tar.gz");
  }
  Exit pointer(const std::string& version, const std::string& extra = " --delta",
               const std::string& url = "") {
    return run_status(tool().string() + " pointer --key " + dev_private_key().string() + " --archive " + d_ +
                      "/pub/" + version + ".tar.gz --url " + (url.empty() ? version + ".tar.gz" : url) +
                      " --issued-at 2025-02-02T00:00:00.000Z --out " + d_ + "/pub/latest.json" + extra);
  }
  Exit verify() {
    return run_status(tool().string() + " verify --dir " + d_ + "/pub --pubkey " + dev_public_key_b64());
  }
  // The objects of the store: name -> sha256sum of its bytes.
  std::map<std::string, std::string> objects() {
    std::vector<stdfs::path> files;
    for (const auto& e : stdfs::directory_iterator(tmp_.path() / "pub/files"))
      if (e.path().extension() != ".gz") files.push_back(e.path());
    std::map<std::string, std::string> out;
    for (const auto& [path, sum] : sha256sum(files)) out[path.filename().string()] = sum;
    return out;
  }
  // sha256sum of every file of www/: the objects the store should hold.
  std::set<std::string> www_sums() {
    std::vector<stdfs::path> files;
    for (const auto& e : stdfs::recursive_directory_iterator(tmp_.path() / "www"))
      if (e.is_regular_file()) files.push_back(e.path());
    std::set<std::string> out;
    for (const auto& [path, sum] : sha256sum(files)) out.insert(sum);
    return out;
  }
  std::string sum_of(const stdfs::path& p) { return sha256sum({p}).begin()->second; }

  TempDir tmp_;
  std::string d_;
};

TEST_F(PublishDelta, PackWritesTheArchivesManifestAndOneObjectPerContent) {
  auto p = pack("1.60.0");
  ASSERT_EQ(p.code, 0) << p.out;
  EXPECT_NE(p.out.find("file store: 5 objects written, 0 kept"), std::string::npos) << p.out;
  for (const char* name : {"manifest.json", "manifest.sig"}) {
    SCOPED_TRACE(name);
    auto inside = run("tar -xOzf " + d_ + "/pub/1.60.0.tar.gz " + name);
    EXPECT_FALSE(inside.empty());
    EXPECT_TRUE(inside == read_file(tmp_.path() / "pub/1.60.0" / name));
  }
  // Every object is named by the SHA-256 of its bytes, and there is one per distinct content.
  auto store = objects();
  std::set<std::string> names;
  for (const auto& [name, sum] : store) {
    EXPECT_EQ(name, sum);
    names.insert(name);
  }
  EXPECT_EQ(names, www_sums());
  EXPECT_EQ(names.size(), 5u);
  // gzip variants where they are smaller, decoding (by the gzip tool) to their file: big.js's
  // object and the manifest; none for files a gzip stream would not shrink.
  const auto big = tmp_.path() / "pub/files" / sum_of(tmp_.path() / "www/assets/big.js");
  std::vector<std::string> variants;
  for (const auto& e : stdfs::recursive_directory_iterator(tmp_.path() / "pub"))
    if (e.path().extension() == ".gz" && e.path().filename() != "1.60.0.tar.gz")
      variants.push_back(stdfs::relative(e.path(), tmp_.path() / "pub").string());
  std::sort(variants.begin(), variants.end());
  EXPECT_EQ(variants, (std::vector<std::string>{"1.60.0/manifest.json.gz", "files/" + big.filename().string() + ".gz"}));
  for (const auto& original : {big, tmp_.path() / "pub/1.60.0/manifest.json"}) {
    SCOPED_TRACE(original.string());
    EXPECT_TRUE(run("gzip -dc '" + original.string() + ".gz'") == read_file(original));
    EXPECT_LT(stdfs::file_size(original.string() + ".gz"), stdfs::file_size(original));
  }
  // Nothing else is left in the published directory.
  std::vector<std::string> top;
  for (const auto& e : stdfs::directory_iterator(tmp_.path() / "pub")) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"1.60.0", "1.60.0.tar.gz", "files"}));
}

// A later version shares the store: objects with the right bytes stay as they are (same inode,
// not rewritten), and objects that are wrong in any way are replaced, a link without writing
// through it.
TEST_F(PublishDelta, ALaterPackKeepsGoodObjectsAndReplacesWrongOnes) {
  ASSERT_EQ(pack("1.60.0").code, 0);
  const auto app = tmp_.path() / "pub/files" / sum_of(tmp_.path() / "www/assets/app.js");
  const auto css = tmp_.path() / "pub/files" / sum_of(tmp_.path() / "www/assets/a.css");
  const auto index = tmp_.path() / "pub/files" / sum_of(tmp_.path() / "www/index.html");
  const auto empty = tmp_.path() / "pub/files" / sum_of(tmp_.path() / "www/empty.txt");
  write_file(tmp_.path() / "outside.txt", "not the publisher's");
  struct Damage {
    std::string what;
    std::function<void(const stdfs::path&)> apply;
  };
  const std::vector<Damage> damages = {
      {"a changed byte",
       [](const stdfs::path& o) {
         auto b = read_file(o);
         b[0] ^= 1;
         write_file(o, b);
       }},
      {"one byte more", [](const stdfs::path& o) { write_file(o, read_file(o) + "x"); }},
      {"one byte less",
       [](const stdfs::path& o) {
         auto b = read_file(o);
         write_file(o, b.substr(0, b.size() - 1));
       }},
      {"a link to a file outside",
       [this](const stdfs::path& o) {
         stdfs::remove(o);
         stdfs::create_symlink(tmp_.path() / "outside.txt", o);
       }},
      {"missing", [](const stdfs::path& o) { stdfs::remove(o); }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    damage.apply(index);
    struct stat before {};
    ASSERT_EQ(::stat(css.c_str(), &before), 0);
    write_file(tmp_.path() / "www/assets/app.js", "console.log('" + damage.what + "')");
    const std::string version = "1.61." + std::to_string(&damage - damages.data());
    auto p = pack(version);
    ASSERT_EQ(p.code, 0) << p.out;
    // The new app.js and the repaired index.html are written; a.css/b.css, empty.txt and big.js are kept.
    EXPECT_NE(p.out.find("file store: 2 objects written, 3 kept"), std::string::npos) << p.out;
    struct stat after {};
    ASSERT_EQ(::stat(css.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(index)));
    EXPECT_EQ(sum_of(index), index.filename().string());
    EXPECT_EQ(read_file(tmp_.path() / "outside.txt"), "not the publisher's");
    // Objects of earlier versions stay: a program may still be on them.
    EXPECT_TRUE(stdfs::exists(app));
    EXPECT_TRUE(stdfs::exists(empty));
    EXPECT_TRUE(stdfs::exists(tmp_.path() / "pub/1.60.0/manifest.json"));
    for (const auto& [name, sum] : objects()) EXPECT_EQ(name, sum);
  }
}

// A gzip variant is what a host sends in place of its file, so a later pack repairs a wrong one and
// removes one that does not belong (here: a variant of a file gzip would not shrink).
TEST_F(PublishDelta, ALaterPackRepairsGzipVariants) {
  ASSERT_EQ(pack("1.60.0").code, 0);
  const auto big = tmp_.path() / "pub/files" / sum_of(tmp_.path() / "www/assets/big.js");
  const auto css = tmp_.path() / "pub/files" / sum_of(tmp_.path() / "www/assets/a.css");
  const std::string big_gz = big.string() + ".gz", css_gz = css.string() + ".gz";
  struct Case {
    std::string what;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"not gzip", [&] { write_file(big_gz, "not gzip"); }},
      {"gzip of other bytes", [&] { (void)run("printf 'other' | gzip -c > '" + big_gz + "'"); }},
      {"a link", [&] {
         stdfs::remove(big_gz);
         stdfs::create_symlink(css, big_gz);
       }},
      {"a variant that does not belong", [&] { (void)run("gzip -c '" + css.string() + "' > '" + css_gz + "'"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    const std::string version = "1.61." + std::to_string(&c - cases.data());
    auto p = pack(version);
    ASSERT_EQ(p.code, 0) << p.out;
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(big_gz)));
    EXPECT_TRUE(run("gzip -dc '" + big_gz + "'") == read_file(big));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(css_gz)));
  }
}

// pointer --delta names the files beside the archive by URLs in the archive URL's directory, with
// their sizes and digests; the full archive's keys are exactly those of a pointer without it, as
// the program reads them.
TEST_F(PublishDelta, PointerNamesTheDeltaFilesAndLeavesTheFullKeysAsTheyAre) {
  ASSERT_EQ(pack("1.60.0").code, 0);
  struct Case {
    std::string url;
    std::string base;  // the expected directory of the delta URLs
  };
  const std::vector<Case> cases = {
      {"1.60.0.tar.gz", ""},
      {"./1.60.0.tar.gz", ""},
      {"bundles/1.60.0.tar.gz?v=2", "bundles/"},
      {"https://cdn.example.com/ota/1.60.0.tar.gz", "https://cdn.example.com/ota/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto plain = pointer("1.60.0", "", c.url);
    ASSERT_EQ(plain.code, 0) << plain.out;
    auto without = ota::read_signed_pointer(read_file(tmp_.path() / "pub/latest.json"), dev_public_key_b64());
    auto made = pointer("1.60.0", " --delta", c.url);
    ASSERT_EQ(made.code, 0) << made.out;
    const auto body = read_file(tmp_.path() / "pub/latest.json");
    auto with = ota::read_signed_pointer(body, dev_public_key_b64());
    ASSERT_TRUE(without && with);
    ASSERT_TRUE(with->bundle && without->bundle);
    EXPECT_EQ(with->bundle->delta_ignored, "");
    ASSERT_TRUE(with->bundle->delta);
    EXPECT_FALSE(without->bundle->delta);
    auto full_keys = *with;
    full_keys.bundle->delta.reset();
    EXPECT_EQ(full_keys, *without);
    const auto m = tmp_.path() / "pub/1.60.0/manifest.json";
    const auto sig = tmp_.path() / "pub/1.60.0/manifest.sig";
    EXPECT_EQ(*with->bundle->delta, (ota::PointerDelta{.manifest_url = c.base + "1.60.0/manifest.json",
                                 .manifest_sha256 = sum_of(m),
                                 .manifest_size = stdfs::file_size(m),
                                 .signature_url = c.base + "1.60.0/manifest.sig",
                                 .signature_sha256 = sum_of(sig),
                                 .signature_size = stdfs::file_size(sig),
                                 .files_url = c.base + "files/"}));
  }
}

// verify finds an archive in a folder below latest.json where the program would fetch it, and its
// delta files beside it; nothing lies beside latest.json under the archive's last segment.
TEST_F(PublishDelta, VerifyFindsTheArchiveAtItsUrlsPlace) {
  const std::string pointer_url = "https://bundles.example.invalid/ota/production-global/latest.json";
  struct Case {
    std::string url;
    std::string delta;  // " --delta" or ""
    std::string out;    // what verify reports, in part, or its error
    int code = 0;
  };
  const std::vector<Case> cases = {
      {"./bundles/1.60.0.tar.gz", "", "latest.json and bundles/1.60.0.tar.gz are signed and valid"},
      {"./bundles/1.60.0.tar.gz", " --delta", "(6 files), delta manifest and 5 objects"},
      {"bundles/1.60.0.tar.gz?v=2", " --delta", "(6 files), delta manifest and 5 objects"},
      {"https://bundles.example.invalid/ota/production-global/bundles/1.60.0.tar.gz", " --delta",
       "latest.json and bundles/1.60.0.tar.gz are signed and valid"},
      {"./bundles/../../1.60.0.tar.gz", "",
       "archive URL ./bundles/../../1.60.0.tar.gz does not lie below the directory of latest.json", 1},
  };
  ASSERT_EQ(pack("1.60.0", "pub/bundles").code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + c.delta);
    auto made =
        run_status(tool().string() + " pointer --key " + dev_private_key().string() + " --archive " + d_ +
                   "/pub/bundles/1.60.0.tar.gz --url '" + c.url + "' --pointer-url " + pointer_url +
                   " --issued-at 2025-02-02T00:00:00.000Z --out " + d_ + "/pub/latest.json" + c.delta);
    ASSERT_EQ(made.code, 0) << made.out;
    auto r = run_status(tool().string() + " verify --dir " + d_ + "/pub --pubkey " + dev_public_key_b64() +
                        " --pointer-url " + pointer_url);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "pub/1.60.0.tar.gz"));
}

TEST_F(PublishDelta, PointerRefusesDeltaFilesThatAreMissingOrNotTheArchives) {
  struct Case {
    std::string what;
    std::function<void(const stdfs::path& pub)> damage;
    std::string error_part;
    int code = 1;
    std::string extra = " --delta";
  };
  const std::vector<Case> cases = {
      {"manifest missing", [](const stdfs::path& pub) { stdfs::remove(pub / "1.60.0/manifest.json"); },
       "/1.60.0/manifest.json: No such file or directory"},
      {"signature missing", [](const stdfs::path& pub) { stdfs::remove(pub / "1.60.0/manifest.sig"); },
       "/1.60.0/manifest.sig: No such file or directory"},
      {"another manifest",
       [](const stdfs::path& pub) { write_file(pub / "1.60.0/manifest.json", read_file(pub / "1.60.0/manifest.json") + "\n"); },
       "/1.60.0/manifest.json is not the manifest.json inside "},
      {"another signature",
       [](const stdfs::path& pub) { write_file(pub / "1.60.0/manifest.sig", "AAAA\n"); },
       "/1.60.0/manifest.sig is not the manifest.sig inside "},
      {"no file store", [](const stdfs::path& pub) { stdfs::remove_all(pub / "files"); },
       "is missing from the file store"},
      {"a short object",
       [](const stdfs::path& pub) {
         for (const auto& e : stdfs::directory_iterator(pub / "files"))
           if (stdfs::file_size(e.path()) > 0) write_file(e.path(), "");
       },
       "does not have the listed size"},
      {"a URL the program refuses", [](const stdfs::path&) {}, "refusing URL", 1,
       " --delta --pointer-url http://bundles.example.com/latest.json"},
      {"--delta without --archive", [](const stdfs::path&) {}, "--delta needs --archive", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(tmp_.path() / "pub");
    ASSERT_EQ(pack("1.60.0").code, 0);
    c.damage(tmp_.path() / "pub");
    auto r = c.what == "--delta without --archive"
                 ? run_status(tool().string() + " pointer --key " + dev_private_key().string() + " --disabled --delta --out " +
                              d_ + "/pub/latest.json")
                 : pointer("1.60.0", c.extra);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.error_part), std::string::npos) << r.out;
    EXPECT_FALSE(stdfs::exists(tmp_.path() / "pub/latest.json"));
  }
}

// verify holds the delta files to what a program taking the delta path checks (pointer digests,
// signature, manifest rules, each object's size and SHA-256), and to the archive.
TEST_F(PublishDelta, VerifyChecksTheDeltaFilesAndEveryObject) {
  const auto pub = tmp_.path() / "pub";
  auto object_of = [&](const std::string& www_path) { return pub / "files" / sum_of(tmp_.path() / "www" / www_path); };
  // A pointer signed with `delta` as given, for damages pointer --delta would not write.
  auto sign_pointer = [&](const ota::PointerDelta& d) {
    auto b = describe_archive(pub / "1.60.0.tar.gz", "1.60.0.tar.gz");
    ASSERT_TRUE(b) << b.error();
    b->delta = d;
    auto text = signed_pointer(PointerOptions{.issued_at = "2025-02-02T00:00:00.000Z", .bundle = *b},
                               read_file(dev_private_key()));
    ASSERT_TRUE(text) << text.error();
    write_file(pub / "latest.json", *text);
  };
  auto delta_of = [&] {
    auto pointer = ota::read_signed_pointer(read_file(pub / "latest.json"), dev_public_key_b64());
    return *pointer->bundle->delta;
  };
  // A manifest beside the archive that is signed and well formed, but not the archive's.
  auto resigned = [&](const std::string& manifest) {
    write_file(pub / "1.60.0/manifest.json", manifest);
    stdfs::remove(pub / "1.60.0/manifest.json.gz");
    write_file(pub / "1.60.0/manifest.sig", *sign(read_file(dev_private_key()), manifest) + "\n");
    auto d = delta_of();
    d.manifest_sha256 = sum_of(pub / "1.60.0/manifest.json");
    d.manifest_size = manifest.size();
    d.signature_sha256 = sum_of(pub / "1.60.0/manifest.sig");
    d.signature_size = stdfs::file_size(pub / "1.60.0/manifest.sig");
    sign_pointer(d);
  };
  struct Case {
    std::string what;
    std::function<void()> damage;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"as published", [] {}, ""},
      {"an object with a changed byte",
       [&] {
         auto o = object_of("assets/app.js");
         auto b = read_file(o);
         b[3] ^= 1;
         write_file(o, b);
       },
       "(assets/app.js) does not have the SHA-256 of its name"},
      {"a truncated object", [&] { write_file(object_of("index.html"), "<scr"); },
       "(index.html) has 4 bytes, the manifest lists 23"},
      {"a missing object", [&] { stdfs::remove(object_of("assets/b.css")); },
       "(assets/a.css) is missing from the file store"},
      {"a link for an object",
       [&] {
         auto o = object_of("assets/app.js");
         stdfs::rename(o, pub / "elsewhere");
         stdfs::create_symlink(pub / "elsewhere", o);
       },
       "(assets/app.js) is not a file"},
      {"a damaged gzip variant of an object",
       [&] {
         auto gz = object_of("assets/big.js").string() + ".gz";
         write_file(gz, read_file(gz).substr(0, 30));
       },
       "(assets/big.js) is not a gzip stream of its file"},
      {"a gzip variant of other bytes",
       [&] { (void)run("printf 'x' | gzip -c > '" + object_of("assets/big.js").string() + ".gz'"); },
       ".gz (assets/big.js) does not decode to its file"},
      {"a gzip variant of another manifest",
       [&] { (void)run("printf '{}' | gzip -c > '" + (pub / "1.60.0/manifest.json.gz").string() + "'"); },
       "1.60.0/manifest.json.gz does not decode to its file"},
      {"a changed manifest",
       [&] { write_file(pub / "1.60.0/manifest.json", read_file(pub / "1.60.0/manifest.json") + " "); },
       "1.60.0/manifest.json does not match latest.json"},
      {"a changed signature", [&] { write_file(pub / "1.60.0/manifest.sig", "AAAA\n"); },
       "1.60.0/manifest.sig does not match latest.json"},
      {"a signature by another key",
       [&] {
         auto other = generate_key();
         auto manifest = read_file(pub / "1.60.0/manifest.json");
         write_file(pub / "1.60.0/manifest.sig", *sign(other->private_pem, manifest) + "\n");
         auto d = delta_of();
         d.signature_sha256 = sum_of(pub / "1.60.0/manifest.sig");
         sign_pointer(d);
       },
       "1.60.0/manifest.json: signature does not match a trusted key"},
      {"a manifest for another build",
       [&] {
         auto manifest = read_file(pub / "1.60.0/manifest.json");
         auto at = manifest.find("2030-02-01T00:00:00.000Z");
         manifest.replace(at, 24, "2030-02-01T00:00:00.001Z");
         resigned(manifest);
       },
       "manifest does not match latest.json"},
      {"a signed manifest that is not the archive's",
       [&] { resigned(read_file(pub / "1.60.0/manifest.json") + "\n"); },
       "1.60.0/manifest.json is not the manifest.json inside the archive"},
      {"a manifest breaking the rules",
       [&] {
         auto manifest = read_file(pub / "1.60.0/manifest.json");
         manifest.replace(manifest.find("\"index.html\""), 12, "\"index.htm\"");
         resigned(manifest);
       },
       "manifest has no index.html"},
      {"delta URLs elsewhere",
       [&] {
         auto d = delta_of();
         d.files_url = "https://other.example.com/files/";
         sign_pointer(d);
       },
       "delta URL https://other.example.com/files/ does not lie below the archive's directory"},
      // The program would set these aside and download whole archives; the publisher is told.
      {"a delta digest in upper case",
       [&] {
         auto d = delta_of();
         for (auto& c : d.manifest_sha256) c = static_cast<char>(std::toupper(c));
         sign_pointer(d);
       },
       "latest.json delta would be ignored: field `manifestSha256`: invalid sha256"},
      {"a manifest size over 8 MiB",
       [&] {
         auto d = delta_of();
         d.manifest_size = 8388609;
         sign_pointer(d);
       },
       "latest.json delta would be ignored: field `manifestSize`"},
      {"a delta URL the program refuses",
       [&] {
         auto d = delta_of();
         d.manifest_url = "http://cdn.example.com/1.60.0/manifest.json";
         sign_pointer(d);
       },
       "refusing URL http://cdn.example.com/1.60.0/manifest.json (https only)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(pub);
    ASSERT_EQ(pack("1.60.0").code, 0);
    ASSERT_EQ(pointer("1.60.0").code, 0);
    c.damage();
    auto r = verify();
    if (c.error_part.empty()) {
      EXPECT_EQ(r.code, 0) << r.out;
      EXPECT_NE(r.out.find("bundle 1.60.0 (6 files), delta manifest and 5 objects"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_NE(r.out.find(c.error_part), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace trovana::publish
