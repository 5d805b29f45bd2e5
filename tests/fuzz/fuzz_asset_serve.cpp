// Any request URL is answered from the embedded table, by the index.html fallback or with the
// not-found answer; never with bytes from anywhere else, never with a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "app/assets/embedded.hpp"
#include "app/assets/serve.hpp"
#include "app/config.hpp"

namespace {

using namespace trovana::assets;

struct Fixture {
  std::unique_ptr<AssetProvider> provider = make_embedded_provider();
  std::unordered_set<std::string> contents;
  Fixture() {
    for (auto& [path, bytes] : provider->list_files()) contents.insert(std::move(bytes));
  }
};

bool has_header(const Response& r, std::string_view name, std::string_view value) {
  for (const auto& [k, v] : r.headers) {
    if (k == name && v == value) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Mostly paths under the origin; an input starting with "!" is taken as the whole URL.
  const std::string url = input.starts_with("!") ? input.substr(1) : std::string(kAppOrigin) + "/" + input;
  const Response r = serve(url, *fixture.provider, trovana::config::app_config());
  if (!has_header(r, "Access-Control-Allow-Origin", kAppOrigin)) std::abort();
  if (r.status == 200) {
    // The embedded pages carry no nonce placeholder and are valid UTF-8, so even pages are served
    // byte for byte.
    if (!fixture.contents.contains(r.body)) std::abort();
    if (r.content_type.empty()) std::abort();
  } else if (r.status == 500) {
    if (!r.body.starts_with("asset not found: ") || r.content_type != "text/plain") std::abort();
  } else {
    std::abort();
  }
  return 0;
}
