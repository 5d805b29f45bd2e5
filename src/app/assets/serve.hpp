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

struct Response {
  int status = 200;
  std::string content_type;
  // Further headers, Access-Control-Allow-Origin and Content-Security-Policy among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// `url` is the request's full URL text as the web view reports it.
[[nodiscard]] Response serve(std::string_view url, AssetProvider& provider, const config::AppConfig& config);

}  // namespace trovana::assets
