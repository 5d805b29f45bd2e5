/*
 * Checks how serve turns an app-origin URL into a response. request_path cuts the URL to a decoded
 * relative path, and serve asks the provider for that path and then its fallbacks: ".html",
 * "/index.html", then the app's index.html. content_type tries body signatures before the
 * request's extension, and page_policy builds the Content-Security-Policy header from the
 * configured directives, the page's hashes and fresh nonces. MapProvider stands in for the bundle
 * and records every get and hash query, so a test can see which keys were asked for and that only
 * pages ask for hashes. LogCapture swaps in a capturing sink for one test's lifetime.
 */
#include "app/assets/serve.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>

#include "support/map_provider.hpp"
#include "app/config.hpp"
#include "common/log.hpp"

namespace trovana::assets {
namespace {

using trovana::testing::MapProvider;

// Leading bytes of each binary format, built with explicit lengths because they hold NUL bytes
// that a plain literal would cut short; the ContentType cases below expect each one to be
// recognised by its signature.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
const std::string kWoff2 = std::string("wOF2\0\1\0\0", 8);
const std::string kWasm = std::string("\0asm\1\0\0\0", 8);
const std::string kIco = std::string("\0\0\1\0\1\0\x20\x20", 8);

// One file for each kind the serving tests need, plus page hashes for the two top-level pages
// only; each test takes a fresh copy, so asked and hash_queries start empty.
MapProvider sample_bundle() {
  MapProvider p;
  p.files = {
      {"/index.html", "<!doctype html>\n<html><body>index</body></html>\n"},
      {"/offline.html", "<!DOCTYPE html><html><body>offline</body></html>"},
      {"/docs/index.html", "<!doctype html><p>docs</p>"},
      {"/assets/styles-Dbjzjx5y.css", "body{margin:0}"},
      {"/assets/index-B2c3d4e5.js", "export const a = 1;\n"},
      {"/robots.txt", "User-agent: *\nDisallow: /\n"},
      {"/brand/README.txt", "Logo files.\n"},
      {"/brand/logo.svg", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"/manifest.json", "{\"name\":\"Trovana\"}"},
      {"/icons/32x32.png", kPng},
      {"/assets/inter-latin.woff2", kWoff2},
      {"/assets/cards-Ff00aa11.wasm", kWasm},
      {"/favicon.ico", kIco},
  };
  p.hashes = {
      {"/index.html", {"'sha256-global'", "'sha256-index'"}},
      {"/offline.html", {"'sha256-global'", "'sha256-offline'"}},
  };
  return p;
}

// Value of the first header with exactly this name, or "<absent>", so a missing header compares
// like any other string.
std::string header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

// Splits a policy on "; " into directive name and sources, failing the test if a directive appears
// twice; e.g. "script-src 'self'; upgrade-insecure-requests" gives {script-src: "'self'",
// upgrade-insecure-requests: ""}. After the last item start is size + 2, which ends the loop.
std::map<std::string, std::string> parse_policy(const std::string& policy) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find("; ", start);
    if (end == std::string::npos) end = policy.size();
    const std::string item = policy.substr(start, end - start);
    const auto space = item.find(' ');
    EXPECT_FALSE(out.contains(item.substr(0, space))) << "directive twice: " << item;
    out[item.substr(0, space)] = space == std::string::npos ? "" : item.substr(space + 1);
    start = end + 2;
  }
  return out;
}

class CaptureSink : public log::Sink {
 public:
  std::vector<std::pair<log::Level, std::string>> lines;
  // Keeps each record's level and its own string copy of the message text.
  void write(const log::Record& r) override { lines.emplace_back(r.level, std::string(r.message)); }
};

class LogCapture {
 public:
  // Removes any sink already installed, installs this one and opens the filter down to Trace, so
  // the Debug fallback lines are captured.
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    log::uninstall();
    EXPECT_TRUE(log::install(sink_));
    log::set_max_level(log::Level::Trace);
  }
  // Leaves no sink installed and the level at Info, whatever they were before the capture began.
  ~LogCapture() {
    log::uninstall();
    log::set_max_level(log::Level::Info);
  }
  const auto& lines() const { return sink_->lines; }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

struct NormaliseCase {
  std::string url;
  std::string expected;
};

// Rules the cases trace: any scheme or host other than the exact app origin gives index.html, and
// the path is cut at the first ? or #, so "/a#b?c" becomes "a". At most one leading and one
// trailing "/" are removed, and an empty result becomes index.html. Percent escapes are decoded
// after that, with malformed escapes kept as written and invalid UTF-8 replaced. Dot segments are
// never resolved.
TEST(RequestPath, CutsStripsAndNormalises) {
  const NormaliseCase cases[] = {
      {"trovana://localhost", "index.html"},
      {"trovana://localhost/", "index.html"},
      {"trovana://localhost/index.html", "index.html"},
      {"trovana://localhost/offline", "offline"},
      {"trovana://localhost/collection/123?tab=2#top", "collection/123"},
      {"trovana://localhost/a#b?c", "a"},
      {"trovana://localhost/?x=1", "index.html"},
      {"trovana://localhost/#/deck/7", "index.html"},
      {"trovana://localhost/assets/styles-Dbjzjx5y.css/", "assets/styles-Dbjzjx5y.css"},
      {"trovana://localhost/docs//", "docs/"},             // only one trailing "/" goes
      {"trovana://localhost//robots.txt", "/robots.txt"},  // only one leading "/" goes
      {"trovana://localhost/%69ndex.html", "index.html"},
      {"trovana://localhost/a%20b%2Fc", "a b/c"},
      {"trovana://localhost/%2F", "/"},  // the trailing-slash step sees "%2F", not "/"
      {"trovana://localhost/%zz%4", "%zz%4"},
      {"trovana://localhost/%FF%FEx", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"trovana://localhost/%C3%A9", "\xC3\xA9"},
      {"trovana://localhost/%00", std::string("\0", 1)},
      {"trovana://localhost/../etc/passwd", "../etc/passwd"},
      {"https://localhost/robots.txt", "index.html"},
      {"trovana://other/robots.txt", "index.html"},
      {"trovana://localhostevil/robots.txt", "index.html"},
      {"", "index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.url), c.expected) << c.url;
}

// page marks a served file that is an HTML page, so the request must query its hashes once and
// carry a policy header.
struct ServeCase {
  std::string url;
  std::string served;  // key of the file whose bytes are the body
  std::string type;
  bool page;
};

TEST(Serve, FallbackChainAndTypes) {
  const ServeCase cases[] = {
      {"trovana://localhost", "/index.html", "text/html", true},
      {"trovana://localhost/", "/index.html", "text/html", true},
      {"trovana://localhost/offline", "/offline.html", "text/html", true},
      {"trovana://localhost/docs", "/docs/index.html", "text/html", true},
      {"trovana://localhost/collection/123?tab=2#top", "/index.html", "text/html", true},
      {"trovana://localhost/assets/styles-Dbjzjx5y.css/", "/assets/styles-Dbjzjx5y.css", "text/css", false},
      {"trovana://localhost/%69ndex.html", "/index.html", "text/html", true},
      {"trovana://localhost/robots.txt", "/robots.txt", "text/plain", false},
      {"trovana://localhost//robots.txt", "/robots.txt", "text/plain", false},
      {"trovana://localhost/brand/README.txt", "/brand/README.txt", "text/plain", false},
      {"trovana://localhost/brand/logo.svg", "/brand/logo.svg", "image/svg+xml", false},
      {"trovana://localhost/manifest.json", "/manifest.json", "application/json", false},
      {"trovana://localhost/assets/index-B2c3d4e5.js", "/assets/index-B2c3d4e5.js", "text/javascript", false},
      {"trovana://localhost/icons/32x32.png", "/icons/32x32.png", "image/png", false},
      {"trovana://localhost/assets/inter-latin.woff2", "/assets/inter-latin.woff2", "application/font-woff", false},
      {"trovana://localhost/assets/cards-Ff00aa11.wasm", "/assets/cards-Ff00aa11.wasm", "application/wasm", false},
      {"trovana://localhost/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon", false},
      // A missing script ends at index.html, sniffed as HTML although the request says ".js".
      {"trovana://localhost/assets/gone-00000000.js", "/index.html", "text/html", true},
      // Names are exact: no case folding, no path resolution.
      {"trovana://localhost/INDEX.html", "/index.html", "text/html", true},
      {"trovana://localhost/assets/../robots.txt", "/index.html", "text/html", true},
  };
  // Every case answers 200 with the bytes of the served key and its type, and names the app origin
  // as the allowed CORS origin.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A fresh provider per case, so hash_queries holds only this request's queries.
    MapProvider p = sample_bundle();
    const Response r = serve(c.url, p, config::app_config());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, p.files.at(c.served));
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "trovana://localhost");
    // A page asks for the hashes of the file actually served, not of the requested path; e.g.
    // "/docs" queries "/docs/index.html".
    if (c.page) {
      EXPECT_EQ(p.hash_queries, std::vector<std::string>{c.served});
      EXPECT_NE(header(r, "Content-Security-Policy"), "<absent>");
    } else {
      EXPECT_TRUE(p.hash_queries.empty());
      EXPECT_EQ(header(r, "Content-Security-Policy"), "<absent>");
    }
  }
}

// Which file answers a path when several could: the file of that name, else the page of that name,
// else the directory's index page, else the app's index page.
TEST(Serve, TheNearestCandidateAnswers) {
  // Each row removes the candidate the row above chose, so every step of the order is checked;
  // each body names its own file, so a wrong pick is visible.
  struct Case {
    std::vector<std::string> present;  // of "/guide", "/guide.html", "/guide/index.html"
    std::string served;
  } cases[] = {
      {{"/guide", "/guide.html", "/guide/index.html"}, "/guide"},
      {{"/guide.html", "/guide/index.html"}, "/guide.html"},
      {{"/guide", "/guide/index.html"}, "/guide"},
      {{"/guide/index.html"}, "/guide/index.html"},
      {{}, "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.served);
    MapProvider p;
    p.files = {{"/index.html", "<!doctype html><p>app</p>"}};
    for (const auto& name : c.present) p.files[name] = "<!doctype html><p>" + name + "</p>";
    const Response r = serve("trovana://localhost/guide", p, config::app_config());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, p.files.at(c.served));
  }
}

TEST(Serve, OfflinePageCarriesItsOwnHash) {
  MapProvider p = sample_bundle();
  const Response r = serve("trovana://localhost/offline", p, config::app_config());
  const auto policy = parse_policy(header(r, "Content-Security-Policy"));
  const std::string& script = policy.at("script-src");
  // The page's hashes follow the fixed sources in provider order, and index.html's own hash is not
  // let in here.
  EXPECT_TRUE(script.ends_with(" 'sha256-global' 'sha256-offline'")) << script;
  EXPECT_EQ(script.find("'sha256-index'"), std::string::npos);
}

TEST(Serve, FallbackLinesAndNotFoundAnswer) {
  LogCapture capture;
  MapProvider empty;
  // "%41" decodes to "A" and the query and fragment are dropped, so every line and the answer name
  // "deck/A".
  const Response r = serve("trovana://localhost/deck/%41?x#y", empty, config::app_config());
  // When even index.html is missing the answer is 500 text/plain naming the path. It keeps the
  // CORS header but has no policy header and makes no hash query.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.body, "asset not found: deck/A");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "trovana://localhost");
  EXPECT_EQ(header(r, "Content-Security-Policy"), "<absent>");
  EXPECT_TRUE(empty.hash_queries.empty());
  const std::vector<std::pair<log::Level, std::string>> expected = {
      {log::Level::Debug, "Asset `deck/A` not found; fallback to deck/A.html"},
      {log::Level::Debug, "Asset `deck/A` not found; fallback to deck/A/index.html"},
      {log::Level::Debug, "Asset `deck/A` not found; fallback to index.html"},
      {log::Level::Error, "asset not found: deck/A"},
  };
  // One Debug line for each fallback tried, in order, then a single Error line.
  EXPECT_EQ(capture.lines(), expected);
}

TEST(Serve, LogLinesCannotBeForged) {
  LogCapture capture;
  MapProvider empty;
  // Decoded, the path holds a line feed, a carriage return, a tab, an escape character, a double
  // quote and a backslash.
  const Response r =
      serve("trovana://localhost/x%0A[INFO]%20fake%0D%09%1B%22%5C", empty, config::app_config());
  // The answer keeps the path as decoded; the log shows the control characters as escapes.
  EXPECT_EQ(r.body, "asset not found: x\n[INFO] fake\r\t\x1B\"\\");
  ASSERT_EQ(capture.lines().size(), 4u);
  EXPECT_EQ(capture.lines()[0].second,
            "Asset `x\\n[INFO] fake\\r\\t\\u{1b}\"\\` not found; fallback to x\\n[INFO] "
            "fake\\r\\t\\u{1b}\"\\.html");
  EXPECT_EQ(capture.lines()[3].second, "asset not found: x\\n[INFO] fake\\r\\t\\u{1b}\"\\");
}

TEST(Serve, FoundFirstTimeLogsNothing) {
  LogCapture capture;
  MapProvider p = sample_bundle();
  (void)serve("trovana://localhost/robots.txt", p, config::app_config());
  EXPECT_TRUE(capture.lines().empty());
}

TEST(Serve, HostilePathsNeverLeaveTheProvider) {
  const std::string long_path(10000, 'a');
  // Paths with NUL bytes, overlong slash encodings, encoded dot segments, 10000 bytes, lone
  // percent signs and nothing but slashes. The NUL URL is 22 bytes: the 20-byte origin with its
  // slash, then NUL and "x".
  const std::string urls[] = {
      "trovana://localhost/%00",
      "trovana://localhost/%00.html",
      "trovana://localhost/%C0%AF..%C0%AFetc%C0%AFpasswd",
      "trovana://localhost/..%2F..%2Fetc%2Fpasswd",
      "trovana://localhost/" + long_path,
      "trovana://localhost/" + long_path + "/",
      "trovana://localhost////",
      std::string("trovana://localhost/\0x", 22),
      "trovana://localhost/%",
      "trovana://localhost/%%%",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url.substr(0, 60));
    MapProvider p = sample_bundle();
    const Response r = serve(url, p, config::app_config());
    // Each request must end at index.html with status 200, and every key handed to the provider
    // starts with "/", so nothing outside AssetPath form reaches it.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, p.files.at("/index.html"));
    ASSERT_FALSE(p.asked.empty());
    EXPECT_EQ(p.asked.back(), "/index.html");
    for (const auto& a : p.asked) EXPECT_TRUE(a.starts_with("/"));
  }
}

TEST(Serve, InvalidUtf8PageIsServedWithReplacements) {
  MapProvider p;
  // Each invalid byte in a served page becomes one three-byte replacement sequence, and the type
  // stays text/html.
  p.files["/index.html"] = "<!doctype html><p>caf\xE9 \xFF</p>";
  const Response r = serve("trovana://localhost/", p, config::app_config());
  EXPECT_EQ(r.body, "<!doctype html><p>caf\xEF\xBF\xBD \xEF\xBF\xBD</p>");
  EXPECT_EQ(r.content_type, "text/html");
}

TEST(Serve, BinaryBodiesStayUntouched) {
  MapProvider p = sample_bundle();
  // Bodies that are not pages keep their invalid UTF-8 and NUL bytes exactly; ".bin" maps to
  // application/octet-stream.
  p.files["/data.bin"] = std::string("\xFF\x00\xC3", 3);
  const Response r = serve("trovana://localhost/data.bin", p, config::app_config());
  EXPECT_EQ(r.body, p.files["/data.bin"]);
  EXPECT_EQ(r.content_type, "application/octet-stream");
}

struct TypeCase {
  std::string path;
  std::string body;
  std::string type;
};

// content_type checks body signatures first, except for ".svg" requests, then the extension of the
// last path segment, matched case-sensitively; anything else is text/html. So "a.JS", "a." and
// "a.d/b" are HTML, and a ".woff2" name whose body lacks the font signature is HTML as well.
// Leading whitespace before markup is skipped, and markup case is ignored.
TEST(ContentType, SignatureThenExtension) {
  using namespace std::string_literals;
  const TypeCase cases[] = {
      // signatures win over the extension
      {"x.js", kPng, "image/png"},
      {"icons/32x32.png", kPng, "image/png"},
      {"assets/f.woff2", kWoff2, "application/font-woff"},
      {"assets/f.woff", "wOFF\0\1\0\0"s, "application/font-woff"},
      {"assets/m.wasm", kWasm, "application/wasm"},
      {"favicon.ico", kIco, "image/vnd.microsoft.icon"},
      {"a.txt", "GIF89a......", "image/gif"},
      {"a", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"a", "RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"a", "%PDF-1.7\n", "application/pdf"},
      {"a", std::string("PK\3\4", 4) + std::string(26, '\0'), "application/zip"},
      {"a", "\x1F\x8B\x08\x00", "application/gzip"},
      {"a",
       "\0\0\0\x18"
       "ftypmp42"s,
       "video/mp4"},
      {"a.json", "OggS\0\2"s, "audio/ogg"},
      {"a.txt", "  <!DOCTYPE html>\n", "text/html"},
      {"a.txt", "\n<HTML>", "text/html"},
      {"a.txt", "<!-- c -->", "text/html"},
      {"a.txt", "<?xml version=\"1.0\"?><a/>", "text/xml"},
      // .svg requests are never sniffed
      {"brand/logo.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
      {"brand/logo.svg", "<!doctype html>", "image/svg+xml"},
      // no signature: extension of the request path
      {"assets/styles-Dbjzjx5y.css", "body{}", "text/css"},
      {"a.less", "", "text/css"},
      {"a.sass", "", "text/css"},
      {"a.styl", "", "text/css"},
      {"a.csv", "a,b", "text/csv"},
      {"a.html", "plain words", "text/html"},
      {"a.ico", "", "image/vnd.microsoft.icon"},
      {"a.js", "import x from './y.js'", "text/javascript"},
      {"a.mjs", "", "text/javascript"},
      {"manifest.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.mp4", "", "video/mp4"},
      {"a.rtf", "", "application/rtf"},
      {"a.bin", "\x01\x02", "application/octet-stream"},
      {"robots.txt", "User-agent: *", "text/plain"},
      {"brand/README.txt", "Trovana brand files", "text/plain"},
      // anything else, and the case-sensitive table
      {"a.JS", "x", "text/html"},
      {"a.woff2", "not a font", "text/html"},
      {"collection/123", "", "text/html"},
      {"a.d/b", "", "text/html"},
      {"a.", "", "text/html"},
      // "<a" needs a space or ">" after it; "<abbr" is not markup the sniffer knows
      {"a.txt", "<abbr>", "text/plain"},
      {"a.txt", "BM-not-a-bitmap", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.path, c.body), c.type) << c.path << " / " << c.body;
}

// A configuration whose policy comes from the test.
struct PolicyConfig {
  std::vector<config::CspDirective> csp;
  std::vector<std::string_view> exempt;
  config::AppConfig config = config::app_config();
  PolicyConfig(std::vector<config::CspDirective> d, std::vector<std::string_view> e)
      : csp(std::move(d)), exempt(std::move(e)) {
    config.csp = csp;
    config.csp_exempt = exempt;
  }
};

// Collects capture group 1 of every match, in text order.
std::vector<std::string> nonces_in(const std::string& text, const std::regex& re) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(PagePolicy, ConfiguredPolicyWithHashes) {
  const auto& cfg = config::app_config();
  // A page with no placeholder and two hashes: the page comes back unchanged and the hashes close
  // script-src in the order given.
  const auto built = page_policy("<!doctype html>", {"'sha256-A'", "'sha256-B'"}, cfg);
  const auto policy = parse_policy(built.policy);
  EXPECT_EQ(policy.size(), 9u);
  // The host names are this deployment's; the order of the sources is the product's.
  EXPECT_EQ(policy.at("script-src"), fmt::format("'self' 'wasm-unsafe-eval' https://{} 'sha256-A' 'sha256-B'",
                                                 cfg.analytics_assets_host));
  EXPECT_EQ(policy.at("style-src"), "'self' 'unsafe-inline'");
  EXPECT_EQ(policy.at("img-src"), "'self' data: blob: https:");
  EXPECT_EQ(policy.at("object-src"), "'none'");
  EXPECT_EQ(policy.at("base-uri"), "'self'");
  EXPECT_EQ(policy.at("font-src"), "'self' data:");
  EXPECT_EQ(policy.at("connect-src"),
            fmt::format("'self' ipc: http://ipc.localhost https://{0} https://{1} wss://{0} wss://{1} https://{2} "
                        "https://{3}",
                        cfg.api_hosts[0], cfg.api_hosts[1], cfg.analytics_ingest_host, cfg.analytics_assets_host));
  // The hosts must be non-empty, so the formatted expectations above cannot pass on blank hosts.
  for (std::string_view host : {cfg.api_hosts[0], cfg.api_hosts[1], cfg.analytics_ingest_host, cfg.analytics_assets_host})
    EXPECT_FALSE(host.empty());
  EXPECT_EQ(built.page, "<!doctype html>");
  // No doubled space and no ";;" means empty parts are never joined into the header.
  EXPECT_EQ(built.policy.find("  "), std::string::npos);
  EXPECT_EQ(built.policy.find(";;"), std::string::npos);
}

TEST(PagePolicy, TwoPlaceholdersTwoFreshNonces) {
  const std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                           "\">a()</script><script nonce=\"" + std::string(kScriptNoncePlaceholder) +
                           "\">b()</script>";
  const std::regex in_page("nonce=\"([0-9]+)\"");
  const std::regex in_policy("'nonce-([0-9]+)'");
  std::set<std::string> seen;
  // Two rounds, each a separate serve; collecting into one set across rounds requires all four
  // nonces to differ.
  for (int round = 0; round < 2; ++round) {
    MapProvider p;
    p.files["/index.html"] = page;
    p.hashes["/index.html"] = {"'sha256-H'"};
    const Response r = serve("trovana://localhost/", p, config::app_config());
    const auto page_nonces = nonces_in(r.body, in_page);
    const std::string script = parse_policy(header(r, "Content-Security-Policy")).at("script-src");
    ASSERT_EQ(page_nonces.size(), 2u);
    EXPECT_NE(page_nonces[0], page_nonces[1]);
    EXPECT_EQ(nonces_in(script, in_policy), page_nonces);  // same nonces, page order
    EXPECT_TRUE(script.ends_with("'nonce-" + page_nonces[1] + "' 'sha256-H'"))
        << script;  // nonces, then hashes
    // Every placeholder is replaced in the served page.
    EXPECT_EQ(r.body.find(kScriptNoncePlaceholder), std::string::npos);
    for (const auto& n : page_nonces) {
      EXPECT_LE(n.size(), 20u);  // a 64-bit number in decimal
      EXPECT_TRUE(seen.insert(n).second) << "nonce reused: " << n;
    }
  }
}

TEST(PagePolicy, NoPlaceholderNoNonce) {
  // A bare script element without the placeholder gets no nonce; its hash alone allows it.
  const auto built = page_policy("<script>x()</script>", {"'sha256-X'"}, config::app_config());
  EXPECT_EQ(built.policy.find("'nonce-"), std::string::npos);
}

TEST(PagePolicy, ExemptStyleDirectiveKeepsItsPlaceholder) {
  const std::string page = "<style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\"></style>";
  // In the app's own config style-src is exempt, so its placeholder stays in the page and its
  // sources stay as configured.
  const auto built = page_policy(page, {}, config::app_config());
  EXPECT_EQ(built.page, page);
  EXPECT_EQ(parse_policy(built.policy).at("style-src"), "'self' 'unsafe-inline'");
}

struct DirectiveCase {
  std::string name;
  std::vector<config::CspDirective> csp;
  std::vector<std::string_view> exempt;
  std::string page;
  std::vector<std::string> hashes;
  std::map<std::string, std::string> expected;  // directive -> sources; "NONCE" stands for any nonce
};

TEST(PagePolicy, DirectiveRules) {
  const std::string sp = std::string(kScriptNoncePlaceholder);
  const std::string st = std::string(kStyleNoncePlaceholder);
  // Rules the cases trace: 'self' is appended after the configured sources when absent and not
  // repeated when present, and a missing script-src is created as 'self' plus the hashes. With no
  // hashes and no placeholder nothing is added, not even 'self', while a nonce alone adds 'self'.
  // An exempt directive keeps its sources and its placeholders, a non-exempt style-src gets nonces
  // like script-src, and a directive without sources is emitted bare.
  const DirectiveCase cases[] = {
      {"self appended when absent",
       {{"script-src", "https://cdn.invalid"}},
       {},
       "",
       {"'sha256-A'"},
       {{"script-src", "https://cdn.invalid 'self' 'sha256-A'"}}},
      {"self kept once",
       {{"script-src", "'self' https://cdn.invalid"}},
       {},
       "",
       {"'sha256-A'"},
       {{"script-src", "'self' https://cdn.invalid 'sha256-A'"}}},
      {"directive created when missing",
       {{"default-src", "'none'"}},
       {},
       "",
       {"'sha256-A'"},
       {{"default-src", "'none'"}, {"script-src", "'self' 'sha256-A'"}}},
      {"nothing to add leaves it alone",
       {{"script-src", "https://cdn.invalid"}},
       {},
       "<p>",
       {},
       {{"script-src", "https://cdn.invalid"}}},
      {"nonce alone ensures self",
       {{"script-src", "https://cdn.invalid"}},
       {},
       "<script nonce=" + sp + ">",
       {},
       {{"script-src", "https://cdn.invalid 'self' 'nonce-NONCE'"}}},
      {"exempt script directive untouched",
       {{"script-src", "https://cdn.invalid"}},
       {"script-src"},
       "<script nonce=" + sp + ">",
       {"'sha256-A'"},
       {{"script-src", "https://cdn.invalid"}}},
      {"style nonces when style is not exempt",
       {{"style-src", "'unsafe-inline'"}},
       {},
       "<style nonce=" + st + ">",
       {"'sha256-A'"},
       {{"style-src", "'unsafe-inline' 'self' 'nonce-NONCE'"}, {"script-src", "'self' 'sha256-A'"}}},
      {"directive without sources",
       {{"upgrade-insecure-requests", ""}, {"script-src", "'self'"}},
       {},
       "",
       {},
       {{"upgrade-insecure-requests", ""}, {"script-src", "'self'"}}},
  };
  const std::regex nonce("'nonce-[0-9]+'");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyConfig cfg(c.csp, c.exempt);
    const auto built = page_policy(c.page, c.hashes, cfg.config);
    auto policy = parse_policy(built.policy);
    // Nonces are random, so each is rewritten to 'nonce-NONCE' before the maps are compared.
    for (auto& [k, v] : policy) v = std::regex_replace(v, nonce, "'nonce-NONCE'");
    EXPECT_EQ(policy, c.expected);
    // Only the exempt case must leave its placeholder in the page.
    if (c.name == "exempt script directive untouched") {
      EXPECT_EQ(built.page, c.page);
    }
  }
}

TEST(Serve, NoConfiguredPolicyNoHeaderNoSubstitution) {
  // With no directives configured, serve sends no policy header, leaves the placeholder in the
  // page and never asks the provider for hashes.
  PolicyConfig cfg({}, {});
  MapProvider p;
  p.files["/index.html"] = "<script nonce=\"" + std::string(kScriptNoncePlaceholder) + "\"></script>";
  const Response r = serve("trovana://localhost/", p, cfg.config);
  EXPECT_EQ(header(r, "Content-Security-Policy"), "<absent>");
  EXPECT_EQ(r.body, p.files["/index.html"]);
  EXPECT_TRUE(p.hash_queries.empty());
}

}  // namespace
}  // namespace trovana::assets
