#pragma once
// Answers one request of the app scheme through the current AssetProvider: URL cut and prefix
// strip, path normalisation, the fallback chain, content type, and the page security policy.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/assets/provider.hpp"

namespace trovana::config {
struct AppConfig;
}

namespace trovana::assets {

// The app scheme's name; the window's origin is kAppScheme + "://localhost".
inline constexpr std::string_view kAppScheme = "trovana";
inline constexpr std::string_view kAppOrigin = "trovana://localhost";

// Texts a page may carry where a per-request nonce belongs (for example in
// <script nonce="__TROVANA_SCRIPT_NONCE__">). Every occurrence is replaced by its own fresh nonce,
// which is added to the matching policy directive, unless that directive is exempt from
// modification; an exempt directive's placeholder is left in the page untouched. Bundle builds
// must write exactly these texts.
inline constexpr std::string_view kScriptNoncePlaceholder = "__TROVANA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TROVANA_STYLE_NONCE__";

// Log target of the serving code.
inline constexpr std::string_view kLogTarget = "trovana_lib::assets";

struct Response {
  int status = 200;
  std::string content_type;
  // Further headers, Access-Control-Allow-Origin and Content-Security-Policy among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// `url` is the request's full URL text as the web view reports it.
[[nodiscard]] Response serve(std::string_view url, AssetProvider& provider, const config::AppConfig& config);

// The pieces of serve(), exposed for tests and for the asset overlay.

// The request path of `url` after cutting query and fragment, stripping the origin and
// normalising; never empty ("index.html" stands for the root). Not yet an AssetPath: it carries no
// leading "/".
[[nodiscard]] std::string request_path(std::string_view url);

// Content type of `body` served for the normalised request path `path`.
[[nodiscard]] std::string content_type(std::string_view path, std::string_view body);

// The type named by the file signature at the start of `body`, or empty when none matches.
[[nodiscard]] std::string_view sniff_content_type(std::string_view body);

// The type named by the text after the last "." of `path` (the whole path when it has none).
[[nodiscard]] std::string_view extension_content_type(std::string_view path);

struct PagePolicy {
  std::string page;    // the page text, nonce placeholders replaced
  std::string policy;  // the Content-Security-Policy value
};

// Builds the policy of one served HTML page from the configured directives, the page's script
// hashes and fresh nonces for its placeholders.
[[nodiscard]] PagePolicy page_policy(std::string page, const std::vector<std::string>& script_hashes,
                                     const config::AppConfig& config);

}  // namespace trovana::assets
