/*
 * Serves the app's web files. serve turns the URL into a relative path and asks the provider for
 * it, then for the path with ".html", then with "/index.html", then for "index.html". For a found
 * HTML page, it replaces the nonce placeholders and adds a Content-Security-Policy header built
 * from the config directives and the provider's script hashes. The content type comes from
 * content_type, which checks the body's leading bytes against known signatures before falling back
 * to the path's extension. Paths are escaped before they go into log lines.
 */
#include "app/assets/serve.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "app/config.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace trovana::assets {

namespace {

bool bytes_at(std::string_view body, std::size_t offset, std::string_view magic) {
  // The size check comes first, so compare is never asked for bytes past the end; an offset beyond
  // the body simply fails.
  return body.size() >= offset + magic.size() && body.compare(offset, magic.size(), magic) == 0;
}

// Case-insensitive prefix test for ASCII patterns written in lower case.
bool starts_with_nocase(std::string_view s, std::string_view lower_pattern) {
  if (s.size() < lower_pattern.size()) return false;
  // Only the prefix is lower-cased, so the patterns themselves must already be lower case.
  return text::ascii_lower(s.substr(0, lower_pattern.size())) == lower_pattern;
}

bool is_html_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The markup patterns by which browsers recognise an HTML document: after leading white space, one
// of these tags followed by a space or ">".
bool looks_like_html(std::string_view body) {
  // A UTF-8 byte-order mark and then leading white space are skipped, so "\n<HTML>" counts as
  // HTML.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  while (!body.empty() && is_html_space(body.front())) body.remove_prefix(1);
  static constexpr std::string_view kTags[] = {
      "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
      "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<!--",
  };
  for (auto tag : kTags) {
    if (!starts_with_nocase(body, tag)) continue;
    // The tag must be followed by a space or '>', so "<abbr>" is not taken for "<a". A body that
    // ends right after a tag does not count.
    if (body.size() > tag.size() && (body[tag.size()] == ' ' || body[tag.size()] == '>')) return true;
  }
  return false;
}

std::string_view sniff_ftyp(std::string_view body) {
  // The box type sits at bytes 4 to 7 and the brand at bytes 8 to 11. Any other brand in an ftyp
  // box falls through to video/mp4.
  if (!bytes_at(body, 4, "ftyp") || body.size() < 12) return {};
  const std::string_view brand = body.substr(8, 4);
  if (brand == "avif" || brand == "avis") return "image/avif";
  if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return "image/heif";
  if (brand == "M4A " || brand == "M4B ") return "audio/m4a";
  if (brand == "qt  ") return "video/quicktime";
  if (brand.starts_with("3g")) return "video/3gpp";
  if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") return "video/x-m4v";
  return "video/mp4";
}

std::string_view sniff_zip(std::string_view body) {
  // Office documents and e-books are zip files recognised by their first entries.
  if (bytes_at(body, 30, "mimetypeapplication/epub+zip")) return "application/epub+zip";
  if (bytes_at(body, 30, "mimetypeapplication/vnd.oasis.opendocument.text")) {
    return "application/vnd.oasis.opendocument.text";
  }
  if (bytes_at(body, 30, "mimetypeapplication/vnd.oasis.opendocument.spreadsheet")) {
    return "application/vnd.oasis.opendocument.spreadsheet";
  }
  if (bytes_at(body, 30, "mimetypeapplication/vnd.oasis.opendocument.presentation")) {
    return "application/vnd.oasis.opendocument.presentation";
  }
  // The OOXML markers are searched only in the first 4096 bytes, checking word/, then xl/, then
  // ppt/. A zip with the markers but none of those folders stays application/zip.
  const std::string_view head = body.substr(0, std::min<std::size_t>(body.size(), 4096));
  if (head.find("[Content_Types].xml") != std::string_view::npos ||
      head.find("_rels/.rels") != std::string_view::npos) {
    if (head.find("word/") != std::string_view::npos) {
      return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    }
    if (head.find("xl/") != std::string_view::npos) {
      return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    }
    if (head.find("ppt/") != std::string_view::npos) {
      return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
    }
  }
  return "application/zip";
}

bool is_bmp(std::string_view body) {
  // At least 26 bytes are needed. Bytes 14 and 15 form a little-endian header size, bytes 16 and
  // 17 must be zero, and only the listed sizes are accepted.
  if (!bytes_at(body, 0, "BM") || body.size() < 26) return false;
  const auto header = static_cast<std::uint8_t>(body[14]) | static_cast<std::uint8_t>(body[15]) << 8;
  const bool rest_zero = body[16] == 0 && body[17] == 0;
  return rest_zero &&
         (header == 12 || header == 40 || header == 52 || header == 56 || header == 108 || header == 124);
}

std::string_view sniff_matroska(std::string_view body) {
  // Only the first 64 bytes are searched for "webm"; without it the file is reported as Matroska.
  const std::string_view head = body.substr(0, std::min<std::size_t>(body.size(), 64));
  return head.find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska";
}

using namespace std::string_view_literals;

// magic is compared at byte offset of the body. Table entries are tested before the compound tests
// in sniff_content_type.
struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view type;
};

// Plain prefix signatures, tested in order; the first match wins.
constexpr Signature kSignatures[] = {
    // images
    {0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
    {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    {0, "\x00\x00\x02\x00"sv, "image/x-icon"},
    {0, "II*\x00"sv, "image/tiff"},
    {0, "MM\x00*"sv, "image/tiff"},
    {0, "\xFF\x0A"sv, "image/jxl"},
    {0, "\x00\x00\x00\x0CJXL \x0D\x0A\x87\x0A"sv, "image/jxl"},
    {0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    // fonts
    {0, "wOFF"sv, "application/font-woff"},
    {0, "wOF2"sv, "application/font-woff"},
    {0, "\x00\x01\x00\x00\x00"sv, "application/font-sfnt"},
    {0, "OTTO"sv, "application/font-sfnt"},
    // audio
    {0, "ID3"sv, "audio/mpeg"},
    {0, "\xFF\xFB"sv, "audio/mpeg"},
    {0, "\xFF\xF3"sv, "audio/mpeg"},
    {0, "\xFF\xF2"sv, "audio/mpeg"},
    {0, "OggS"sv, "audio/ogg"},
    {0, "fLaC"sv, "audio/x-flac"},
    {0, "MThd"sv, "audio/midi"},
    {0, "#!AMR"sv, "audio/amr"},
    // video
    {0, "FLV\x01"sv, "video/x-flv"},
    // archives and documents
    {0, "\x1F\x8B"sv, "application/gzip"},
    {0, "BZh"sv, "application/x-bzip2"},
    {0,
     "\xFD"
     "7zXZ\x00"sv,
     "application/x-xz"},
    {0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    {0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    {0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
    {257, "ustar"sv, "application/x-tar"},
    {0, "%PDF-"sv, "application/pdf"},
    {0, "{\\rtf"sv, "application/rtf"},
    {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "application/x-ole-storage"},
    {0, "SQLite format 3\x00"sv, "application/vnd.sqlite3"},
    {0,
     "\x7F"
     "ELF"sv,
     "application/x-executable"},
    {0,
     "\x00"
     "asm"sv,
     "application/wasm"},
};

std::string make_nonce() {
  // Eight random bytes are put together little-endian into one 64-bit number and written in
  // decimal, so a nonce has at most 20 digits.
  const auto bytes = crypto::random_bytes(8);
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) n |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return std::to_string(n);
}

// Replaces every occurrence of `placeholder` by its own fresh nonce; returns the nonces in page order.
std::vector<std::string> substitute_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t pos = 0;
  // The search resumes after the inserted nonce, so inserted text is never searched again and each
  // placeholder gets its own fresh value.
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    nonces.push_back(make_nonce());
    page.replace(pos, placeholder.size(), nonces.back());
    pos += nonces.back().size();
  }
  return nonces;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// The text is split on spaces only: runs of spaces give no empty entries, and a tab stays inside a
// source.
std::vector<std::string> split_sources(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// A request path can carry any decoded byte; in a log line control characters are written as
// escapes so that a crafted URL cannot start a forged line of its own.
std::string for_log(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

}  // namespace

std::string request_path(std::string_view url) {
  // Query and fragment are dropped first. Example: the app origin followed by "/a%20b/?x=1"
  // becomes "/a%20b/", then "/a%20b", then decodes to "/a b", and leaves as "a b".
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path;
  // Only this origin's requests carry a path; "trovana://localhost.example/..." is another host.
  if (url.starts_with(kAppOrigin)) {
    const std::string_view rest = url.substr(kAppOrigin.size());
    // The text after the origin must be empty or begin with '/'. Any other URL leaves the path
    // empty and so ends up serving index.html.
    if (rest.empty() || rest.front() == '/') path = rest;
  }
  // Only one trailing '/' is removed.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = text::utf8_lossy(text::percent_decode(path));
  // An empty path, including one from a foreign URL, maps to the start page.
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string_view sniff_content_type(std::string_view body) {
  for (const auto& s : kSignatures) {
    // Earlier table entries take precedence over the RIFF, Matroska, ftyp, zip, BMP and markup
    // tests below.
    if (bytes_at(body, s.offset, s.magic)) return s.type;
  }
  if (bytes_at(body, 0, "RIFF") && body.size() >= 12) {
    const std::string_view kind = body.substr(8, 4);
    if (kind == "WEBP") return "image/webp";
    if (kind == "WAVE") return "audio/x-wav";
    if (kind == "AVI ") return "video/x-msvideo";
  }
  if (bytes_at(body, 0, "\x1A\x45\xDF\xA3")) return sniff_matroska(body);
  if (auto t = sniff_ftyp(body); !t.empty()) return t;
  if (bytes_at(body, 0, "PK\x03\x04")) return sniff_zip(body);
  if (is_bmp(body)) return "image/bmp";
  if (looks_like_html(body)) return "text/html";
  {
    std::string_view t = body;
    if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
    // An XML declaration counts only at the very start, after an optional byte-order mark; unlike
    // HTML, no white space may come before it.
    if (t.starts_with("<?xml")) return "text/xml";
  }
  // Empty means the body was not recognised, and content_type then goes by the extension.
  return {};
}

std::string_view extension_content_type(std::string_view path) {
  const auto dot = path.rfind('.');
  // Without a dot, the whole path is compared as the extension. The dot may also sit in a
  // directory name: "v1.2/app" gives "2/app", which falls through to text/html like any unlisted
  // extension.
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTable[] = {
      {"bin", "application/octet-stream"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const auto& e : kTable) {
    if (e.ext == ext) return e.type;
  }
  return "text/html";
}

std::string content_type(std::string_view path, std::string_view body) {
  // SVG bodies are never sniffed, so an SVG that opens with an XML declaration still gets
  // image/svg+xml from the table.
  if (!path.ends_with(".svg")) {
    const std::string_view sniffed = sniff_content_type(body);
    if (!sniffed.empty() && sniffed != "text/plain") return std::string(sniffed);
  }
  return std::string(extension_content_type(path));
}

PagePolicy page_policy(std::string page, const std::vector<std::string>& script_hashes,
                       const config::AppConfig& config) {
  std::vector<Directive> directives;
  // Configured directives keep their config order in the final policy; new ones are appended after
  // them.
  for (const auto& d : config.csp) directives.push_back({std::string(d.name), split_sources(d.sources)});

  const auto exempt = [&](std::string_view name) {
    return std::find(config.csp_exempt.begin(), config.csp_exempt.end(), name) != config.csp_exempt.end();
  };
  const auto extend = [&](std::string_view name, std::string_view placeholder,
                          const std::vector<std::string>& hashes) {
    // An exempt directive stays as configured, and its placeholders are left in the page.
    if (exempt(name)) return;
    const auto nonces = substitute_nonces(page, placeholder);
    // With neither nonces nor hashes, the directive is neither created nor changed.
    if (nonces.empty() && hashes.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == name; });
    if (it == directives.end()) it = directives.insert(directives.end(), Directive{std::string(name), {}});
    auto& sources = it->sources;
    // 'self' is added once if absent, then one 'nonce-…' per placeholder in page order, then the
    // hashes.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    for (const auto& n : nonces) sources.push_back("'nonce-" + n + "'");
    sources.insert(sources.end(), hashes.begin(), hashes.end());
  };
  extend("script-src", kScriptNoncePlaceholder, script_hashes);
  // Style hashes are never collected; style nonces apply only when style-src is not exempt.
  extend("style-src", kStyleNoncePlaceholder, {});

  std::string policy;
  // Directives are joined with "; " and sources with single spaces, e.g. "default-src 'self';
  // script-src 'self' 'nonce-42'".
  for (const auto& d : directives) {
    if (!policy.empty()) policy += "; ";
    policy += d.name;
    for (const auto& s : d.sources) {
      policy += ' ';
      policy += s;
    }
  }
  return {std::move(page), std::move(policy)};
}

Response serve(std::string_view url, AssetProvider& provider, const config::AppConfig& config) {
  const std::string path = request_path(url);
  Response response;
  // Every response carries this header, including the error response below.
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));

  std::optional<std::string> body;
  std::optional<AssetPath> found;
  const auto attempt = [&](std::string candidate) {
    AssetPath asset(candidate);
    body = provider.get(asset);
    if (body) found.emplace(std::move(asset));
    return body.has_value();
  };
  // For "docs" the tries are "docs", "docs.html", "docs/index.html", and finally "index.html"; the
  // first that the provider has wins.
  if (!attempt(path)) {
    log::debug(kLogTarget, "Asset `{}` not found; fallback to {}.html", for_log(path), for_log(path));
    if (!attempt(path + ".html")) {
      log::debug(kLogTarget, "Asset `{}` not found; fallback to {}/index.html", for_log(path), for_log(path));
      if (!attempt(path + "/index.html")) {
        log::debug(kLogTarget, "Asset `{}` not found; fallback to index.html", for_log(path));
        attempt("index.html");
      }
    }
  }
  // This is reached only when even index.html is missing: the result is status 500 with a
  // plain-text body naming the requested path.
  if (!found) {
    response.status = 500;
    response.content_type = "text/plain";
    response.body = "asset not found: " + path;
    log::error(kLogTarget, "asset not found: {}", for_log(path));
    return response;
  }

  // This test uses the path actually found, so a fallback to index.html gets page treatment even
  // when the request named something else.
  if (found->str().ends_with(".html")) {
    // The page is made valid UTF-8 before the nonces go in. With no configured directives, no
    // policy header is sent and the placeholders stay as they are.
    std::string page = text::utf8_lossy(*body);
    if (!config.csp.empty()) {
      auto built = page_policy(std::move(page), provider.csp_hashes(*found), config);
      page = std::move(built.page);
      response.headers.emplace_back("Content-Security-Policy", std::move(built.policy));
    }
    *body = std::move(page);
  }
  // The type is judged from the requested path, not the one found, and from the body as rewritten
  // above.
  response.content_type = content_type(path, *body);
  response.body = std::move(*body);
  return response;
}

}  // namespace trovana::assets
