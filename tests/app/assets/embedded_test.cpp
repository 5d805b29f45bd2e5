// The compiled-in table against the web bundle directory it was made from, with hashes checked
// against openssl's output, and the provider's decoding against damaged streams.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <unistd.h>

#include "app/assets/embedded.hpp"
#include "app/assets/phf_build.hpp"
#include "app/assets/serve.hpp"
#include "app/config.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"

namespace trovana::assets {
namespace {

namespace stdfs = std::filesystem;

// Resolves to web/dist-native under the directory named by the source-directory environment
// variable, or under the working directory when it is unset; this is the bundle the compiled-in
// table is checked against.
stdfs::path dist_dir() {
  const char* src = std::getenv("TROVANA_SOURCE_DIR");
  return stdfs::path(src ? src : ".") / "web" / "dist-native";
}

// A page as written in the web project, before the bundle build.
std::string page_source(const std::string& name) {
  // Same root as dist_dir, but web/src holds the pages as written; a failed read fails the test
  // and yields an empty page.
  const char* src = std::getenv("TROVANA_SOURCE_DIR");
  auto bytes = fs::read_file(stdfs::path(src ? src : ".") / "web" / "src" / name);
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes.value_or("");
}

// Every regular file of the bundle directory, keyed by its AssetPath text.
std::map<std::string, std::string> files_on_disk() {
  // Ordered by path, so iterating it gives files in byte order of their keys, which the script
  // hash test relies on.
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dist_dir())) {
    // Directories and other non-regular entries are skipped, so only files count against the table
    // size.
    if (!entry.is_regular_file()) continue;
    auto bytes = fs::read_file(entry.path());
    EXPECT_TRUE(bytes.has_value()) << entry.path();
    // Keys are "/" plus the path relative to the bundle root in forward-slash form, e.g.
    // dist-native/assets/app.css becomes "/assets/app.css", the spelling the table and AssetPath
    // use.
    out["/" + entry.path().lexically_relative(dist_dir()).generic_string()] = bytes.value_or("");
  }
  return out;
}

// Runs a shell command and returns its whole standard output; a command that cannot be started
// yields an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // A non-zero exit status fails the current test, tagged with the command.
  EXPECT_EQ(pclose(pipe), 0) << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The hash source of a file or of bytes, as openssl computes it.
std::string openssl_source_of_file(const stdfs::path& file) {
  // openssl writes the raw SHA-256 digest, base64 -A encodes it on one line, and the result is
  // wrapped as a CSP hash source 'sha256-<base64>'.
  return "'sha256-" + run("openssl dgst -sha256 -binary '" + file.string() + "' | openssl base64 -A") + "'";
}

std::string openssl_source_of_bytes(const std::string& bytes) {
  // openssl needs a file, so the bytes go to a temp file named with the process id, which keeps
  // concurrent test processes apart; the file is removed after hashing.
  const stdfs::path tmp =
      stdfs::temp_directory_path() / ("trovana-embedded-test-" + std::to_string(::getpid()));
  EXPECT_TRUE(fs::write_file_atomic(tmp, tmp.string() + ".tmp", bytes).has_value());
  auto source = openssl_source_of_file(tmp);
  stdfs::remove(tmp);
  return source;
}

std::string compress(std::string_view bytes) {
  // The buffer is the library's worst-case bound plus 16 spare bytes.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  // size goes in as the buffer capacity and comes back as the bytes produced; quality 5 with the
  // default window, and a false return fails the test.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  // Shrinks to the produced length, so no trailing zero bytes reach the decoder.
  out.resize(size);
  return out;
}

TEST(EmbeddedTable, EveryFileDecodesToItsBytes) {
  const auto disk = files_on_disk();
  ASSERT_FALSE(disk.empty());
  const auto& table = embedded_asset_table();
  // One table entry per file on disk: nothing left over from an older bundle and nothing missing.
  EXPECT_EQ(table.files.size(), disk.size());
  auto provider = make_embedded_provider();
  for (const auto& [path, bytes] : disk) {
    SCOPED_TRACE(path);
    const auto got = provider->get(AssetPath(path));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == bytes);  // not EXPECT_EQ: binary files would flood the output
    EXPECT_EQ(got->size(), bytes.size());
  }
  // list_files must give back the same path-to-bytes map; collecting it into a std::map makes its
  // order irrelevant.
  std::map<std::string, std::string> listed;
  for (auto& [path, bytes] : provider->list_files()) listed[path.str()] = std::move(bytes);
  EXPECT_TRUE(listed == disk);
}

TEST(EmbeddedTable, RecordedDigestsAreThoseOfTheDecodedBytes) {
  // sha256sum over the bundle directory stands apart from the generator's own digest code.
  std::map<std::string, std::string> expected;
  // find runs from the bundle root, so every name sha256sum prints starts with "./" after the 64
  // hex digits and two spaces.
  const std::string listing =
      run("cd '" + dist_dir().string() + "' && find . -type f -print0 | xargs -0 sha256sum");
  for (std::size_t start = 0; start < listing.size();) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(start, end - start);
    start = end + 1;
    // 68 = 64 digest digits + 2 spaces + "./", so a longer line has a non-empty name; e.g.
    // "<digest>  ./a.js" gives key "/a.js".
    ASSERT_GT(line.size(), 68u) << line;
    expected["/" + line.substr(66 + 2)] = line.substr(0, 64);  // "<digest>  ./<path>"
  }
  const auto& table = embedded_asset_table();
  ASSERT_EQ(expected.size(), table.files.size());
  for (const EmbeddedFile& file : table.files) {
    SCOPED_TRACE(std::string(file.path));
    ASSERT_TRUE(expected.contains(std::string(file.path)));
    // The recorded digest must match sha256sum's and the digest of what the entry actually decodes
    // to, so a stale digest or a bad compressed body both fail.
    EXPECT_EQ(file.sha256, expected.at(std::string(file.path)));
    const auto decoded = brotli_decode(file.compressed);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(file.sha256, crypto::hex_lower(crypto::sha256(*decoded)));
  }
}

TEST(EmbeddedTable, LookupIsExact) {
  auto provider = make_embedded_provider();
  const auto disk = files_on_disk();
  for (const auto& [path, bytes] : disk) {
    SCOPED_TRACE(path);
    // Every real path must find the entry of exactly that path.
    EXPECT_EQ(find_file(embedded_asset_table(), path)->path, path);
    // Near misses of each path: trailing slash, one extra character, last character dropped,
    // doubled leading slash, no leading slash and a same-length run of 'a'. Any that names another
    // real file is skipped.
    for (const std::string& near : {path + "/", path + "x", path.substr(0, path.size() - 1), "/" + path,
                                    path.substr(1), std::string(path.size(), 'a')}) {
      if (disk.contains(near)) continue;
      EXPECT_EQ(find_file(embedded_asset_table(), near), nullptr) << near;
    }
  }
  // The last entry is 12 bytes, "/index.html" followed by a NUL, so a lookup that stopped at the
  // NUL would find a file.
  const std::string absent[] = {"/INDEX.html",
                                "/index.htm",
                                "/",
                                "",
                                "/assets",
                                "/assets/",
                                "/../index.html",
                                std::string("/index.html\0", 12)};
  for (const auto& a : absent) EXPECT_FALSE(provider->get(AssetPath(a)).has_value()) << a;
  // AssetPath puts the "/" in front, so both spellings reach the same entry.
  EXPECT_EQ(provider->get(AssetPath("index.html")), provider->get(AssetPath("/index.html")));
}

TEST(EmbeddedTable, ScriptHashesMatchOpenssl) {
  const auto disk = files_on_disk();
  std::vector<std::string> expected;  // path order, as the table keeps them
  // The disk map iterates in path order, so expected lists the ".js" hashes in the order the table
  // must keep.
  for (const auto& [path, bytes] : disk) {
    if (path.ends_with(".js")) expected.push_back(openssl_source_of_file(dist_dir() / path.substr(1)));
  }
  // At least five scripts, so an empty or partial bundle cannot pass.
  ASSERT_GE(expected.size(), 5u);
  const auto& table = embedded_asset_table();
  std::vector<std::string> stored(table.global_script_hashes.begin(), table.global_script_hashes.end());
  EXPECT_EQ(stored, expected);
  // 53 = 8 for "'sha256-" + 44 base64 characters for a 32-byte digest + 1 closing quote.
  for (const auto& h : stored) EXPECT_EQ(h.size(), 53u) << h;
}

// The inline scripts of our two pages, cut out independently of the program's scanner (the pages
// are plain: lower-case tags, LF line ends).
std::vector<std::string> inline_scripts(const std::string& page) {
  std::vector<std::string> out;
  // Matches only script tags with no attributes; the lazy [\s\S]*? spans newlines and stops at the
  // first closing tag, so group 1 is exactly the inline content.
  static const std::regex re("<script>([\\s\\S]*?)</script>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(EmbeddedTable, PageHashesMatchOpenssl) {
  const auto disk = files_on_disk();
  auto provider = make_embedded_provider();
  const auto& globals = embedded_asset_table().global_script_hashes;
  for (const std::string path : {"/index.html", "/offline.html"}) {
    SCOPED_TRACE(path);
    // The inline scripts the pages are written with, each one hashed.
    const auto scripts = inline_scripts(disk.at(path));
    // The bundle build must carry the same inline scripts, in the same order, as the page's
    // source.
    ASSERT_EQ(scripts, inline_scripts(page_source(path.substr(1))));
    ASSERT_FALSE(scripts.empty());
    // Expected order: every global script hash first, then this page's inline script hashes in
    // page order.
    std::vector<std::string> expected(globals.begin(), globals.end());
    for (const auto& s : scripts) expected.push_back(openssl_source_of_bytes(s));
    EXPECT_EQ(provider->csp_hashes(AssetPath(path)), expected);
  }
  // Pages without an entry get the global hashes alone.
  const auto other = provider->csp_hashes(AssetPath("/robots.txt"));
  EXPECT_EQ(other, std::vector<std::string>(globals.begin(), globals.end()));
}

TEST(EmbeddedBundle, ShapeOfThePages) {
  const auto disk = files_on_disk();
  const std::string& index = disk.at("/index.html");
  // As many scripts as the page's source has: the bundle build adds none and drops none.
  static const std::regex script_tag("<script[ >]");
  // Counts opening script tags with or without attributes; requiring a space or ">" after "script"
  // keeps longer tag names out.
  const auto count = [](const std::string& page) {
    return std::distance(std::sregex_iterator(page.begin(), page.end(), script_tag), std::sregex_iterator());
  };
  EXPECT_EQ(count(index), count(page_source("index.html")));
  EXPECT_GT(count(index), 0);
  std::smatch m;
  // The module entry must be an /assets/index- file with an 8-character suffix of letters, digits,
  // '_' or '-', and the file it names must be in the bundle.
  static const std::regex module_src(
      "<script type=\"module\"[^>]* src=\"(/assets/index-[A-Za-z0-9_-]{8}\\.js)\"");
  ASSERT_TRUE(std::regex_search(index, m, module_src));
  EXPECT_TRUE(disk.contains(m[1].str())) << m[1];
  // index.html must keep its inline log call and its error and unhandledrejection listeners, and
  // offline.html must reload when the browser comes back online.
  EXPECT_NE(index.find("\"plugin:log|log\""), std::string::npos);
  EXPECT_NE(index.find("addEventListener(\"error\""), std::string::npos);
  EXPECT_NE(index.find("addEventListener(\"unhandledrejection\""), std::string::npos);
  const std::string& offline = disk.at("/offline.html");
  EXPECT_NE(offline.find("addEventListener(\"online\""), std::string::npos);
  EXPECT_NE(offline.find("location.reload()"), std::string::npos);
  // Nothing in the embedded pages asks for a nonce.
  for (const auto& page : {index, offline}) {
    // With no placeholder in either page, page_policy has nothing to substitute, and these pages
    // get no nonces.
    EXPECT_EQ(page.find(kScriptNoncePlaceholder), std::string::npos);
    EXPECT_EQ(page.find(kStyleNoncePlaceholder), std::string::npos);
  }
}

TEST(EmbeddedBundle, Metadata) {
  auto provider = make_embedded_provider();
  const auto bytes = provider->get(AssetPath("/trovana-bundle.json"));
  ASSERT_TRUE(bytes.has_value());
  // The served bytes must equal the file on disk before any parsing.
  EXPECT_TRUE(*bytes == files_on_disk().at("/trovana-bundle.json"));
  // The metadata this release's web bundle was built with.
  const auto meta = json::parse_strict(*bytes);
  ASSERT_TRUE(meta.has_value()) << meta.error();
  const json::Json expected = {{"bundleVersion", "1.58.0+local"},
                               {"appVersion", "1.58.0"},
                               {"commit", nullptr},
                               {"createdAt", "2026-10-09T14:45:00.031Z"},
                               {"builtAt", "2026-10-09T14:45:00.048Z"},
                               {"nativeApiLevel", 2}};
  EXPECT_EQ(*meta, expected);
}

struct TypeCase {
  std::string path;
  std::string type;
};

TEST(EmbeddedServe, EveryKindOfFileGetsItsType) {
  const auto disk = files_on_disk();
  auto provider = make_embedded_provider();
  // Expected type for each extension; woff2 fonts are reported as application/font-woff.
  const std::map<std::string, std::string> by_extension = {
      {".js", "text/javascript"}, {".css", "text/css"},          {".woff2", "application/font-woff"},
      {".png", "image/png"},      {".wasm", "application/wasm"}, {".ico", "image/vnd.microsoft.icon"},
      {".html", "text/html"},     {".svg", "image/svg+xml"},     {".json", "application/json"},
      {".txt", "text/plain"},
  };
  std::set<std::string> kinds;
  for (const auto& [path, bytes] : disk) {
    const std::string ext = stdfs::path(path).extension().string();
    // A kind of file missing from the map fails at once, so any new kind of asset must be listed
    // here.
    ASSERT_TRUE(by_extension.contains(ext)) << "unexpected kind of file: " << path;
    kinds.insert(ext);
    const Response r = serve(std::string(kAppOrigin) + path, *provider, config::app_config());
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.content_type, by_extension.at(ext)) << path;
    // HTML bodies are skipped because serve may rewrite a page (nonces, replacement of invalid
    // UTF-8); all other bodies must go out byte for byte.
    if (ext != ".html") {
      EXPECT_TRUE(r.body == bytes) << path;
    }
  }
  // The set holds each extension seen, all of them in the map, so equal sizes mean every listed
  // extension occurs in the bundle.
  EXPECT_EQ(kinds.size(), by_extension.size());
}

// Splits every Content-Security-Policy header on "; " into directive name and sources, with "" for
// a directive that has none; e.g. "a 'self' x; b" gives {a: "'self' x", b: ""}.
std::map<std::string, std::string> policy_of(const Response& r) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (k != "Content-Security-Policy") continue;
    std::size_t start = 0;
    while (start <= v.size()) {
      auto end = v.find("; ", start);
      if (end == std::string::npos) end = v.size();
      const auto item = v.substr(start, end - start);
      const auto sp = item.find(' ');
      out[item.substr(0, sp)] = sp == std::string::npos ? "" : item.substr(sp + 1);
      // After the last item start is size + 2, which ends the loop.
      start = end + 2;
    }
  }
  return out;
}

TEST(EmbeddedServe, PagesCarryTheirHashes) {
  const auto disk = files_on_disk();
  auto provider = make_embedded_provider();
  const auto& cfg = config::app_config();
  // script-src must begin with these three fixed sources, the host coming from the app config.
  const std::string base = fmt::format("'self' 'wasm-unsafe-eval' https://{}", cfg.analytics_assets_host);
  struct PageCase {
    std::string url, page;
  };
  // Bare origin, root, an app route with query and fragment, and both spellings of the offline
  // page.
  const PageCase cases[] = {
      {"trovana://localhost", "/index.html"},
      {"trovana://localhost/", "/index.html"},
      {"trovana://localhost/collection/123?tab=2#top", "/index.html"},
      {"trovana://localhost/offline", "/offline.html"},
      {"trovana://localhost/offline.html", "/offline.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Response r = serve(c.url, *provider, cfg);
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_TRUE(r.body == disk.at(c.page));
    const auto policy = policy_of(r);
    // Nine directives, and script-src is the fixed sources followed by the page's hashes in
    // provider order.
    EXPECT_EQ(policy.size(), 9u);
    std::string expected = base;
    for (const auto& h : provider->csp_hashes(AssetPath(c.page))) expected += " " + h;
    EXPECT_EQ(policy.at("script-src"), expected);
    EXPECT_EQ(policy.at("style-src"), "'self' 'unsafe-inline'");
  }
  // offline.html's own inline script hash is last, and none of index.html's inline scripts is let in.
  const auto offline = policy_of(serve("trovana://localhost/offline", *provider, cfg)).at("script-src");
  // Cut from the embedded page with the test's own regex, apart from the generator's scanner.
  const auto own = inline_scripts(disk.at("/offline.html"));
  ASSERT_FALSE(own.empty());
  EXPECT_TRUE(offline.ends_with(" " + openssl_source_of_bytes(own.back()))) << offline;
  for (const auto& script : inline_scripts(disk.at("/index.html"))) {
    EXPECT_EQ(offline.find(openssl_source_of_bytes(script)), std::string::npos);
  }
}

TEST(EmbeddedServe, StyleSheetWithTrailingSlash) {
  auto provider = make_embedded_provider();
  const auto files = provider->list_files();
  // The first stylesheet in list order; one is enough.
  auto css =
      std::find_if(files.begin(), files.end(), [](const auto& f) { return f.first.str().ends_with(".css"); });
  ASSERT_NE(css, files.end());
  // request_path drops the one trailing "/", so the stylesheet is still found and typed by its
  // ".css" name.
  const Response r = serve(std::string(kAppOrigin) + css->first.str() + "/", *provider, config::app_config());
  EXPECT_EQ(r.content_type, "text/css");
  EXPECT_TRUE(r.body == css->second);
}

TEST(BrotliDecode, DamagedStreams) {
  std::string big;
  // Deterministic text of at least 200000 bytes; the expression varies the card numbers, e.g. i =
  // 1 gives 7919 and i = 2 gives 5831.
  for (int i = 0; big.size() < 200000; ++i)
    big += fmt::format("card {} of the collection;", i * 7919 % 10007);
  const std::string small = "Trovana";
  const std::string zc = compress(big);
  ASSERT_GT(zc.size(), 4096u);  // fed in several pieces
  struct DecodeCase {
    std::string name;
    std::string input;
    std::optional<std::string> expected;
  };
  // An empty input fails, while a valid stream of empty content decodes to an empty string. A
  // stream must also end exactly: dropping its last byte or adding one byte after it both fail.
  const DecodeCase cases[] = {
      {"large stream", zc, big},
      {"small stream", compress(small), small},
      {"empty file", compress(""), std::string()},
      {"no bytes at all", "", std::nullopt},
      {"truncated", zc.substr(0, zc.size() / 2), std::nullopt},
      {"missing last byte", zc.substr(0, zc.size() - 1), std::nullopt},
      {"bytes after the stream", compress(small) + "x", std::nullopt},
      {"garbage", std::string(5000, '\xFF'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = brotli_decode(c.input);
    // Success must match exactly, and contents are compared only when a value came back.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_TRUE(*got == *c.expected);
    }
  }
}

TEST(TableProvider, CorruptEntryIsAMissingFile) {
  // A valid page and a stylesheet whose compressed body has bits flipped in a middle byte and in
  // the last byte, so it no longer decodes.
  const std::string good_index = compress("<!doctype html><p>home</p>");
  std::string broken = compress("body { color: red }");
  broken[broken.size() / 2] ^= 0x5A;
  broken.back() ^= 0x33;
  // A table of two files laid out by the generator's own placement.
  const std::vector<std::string> keys = {"/index.html", "/assets/app.css"};
  const std::string bodies[] = {good_index, broken};
  const auto layout = phf::build(keys);
  ASSERT_TRUE(layout.has_value());
  EmbeddedFile files[2];
  for (std::size_t slot = 0; slot < 2; ++slot) {
    // order[slot] names the key the perfect hash put in this slot, so each file is stored where a
    // lookup of its key will look.
    const std::size_t k = layout->order[slot];
    files[slot] = {keys[k], bodies[k], {}};
  }
  const EmbeddedAssetTable table{layout->key, layout->displacements, files, {}, 0, {}, {}};
  auto provider = make_table_provider(table);
  // A body that fails to decode counts as an absent file, and list_files leaves it out.
  EXPECT_FALSE(provider->get(AssetPath("/assets/app.css")).has_value());
  EXPECT_TRUE(provider->get(AssetPath("/index.html")).has_value());
  EXPECT_EQ(provider->list_files().size(), 1u);
  // This table has no page entries, so csp_hashes is empty.
  EXPECT_TRUE(provider->csp_hashes(AssetPath("/index.html")).empty());
  // Serving the broken stylesheet walks the fallback chain to index.html: status 200, the HTML
  // body, text/html.
  const Response r = serve("trovana://localhost/assets/app.css", *provider, config::app_config());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<!doctype html><p>home</p>");
  EXPECT_EQ(r.content_type, "text/html");
}

}  // namespace
}  // namespace trovana::assets
