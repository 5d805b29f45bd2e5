// What the update host sends is arbitrary bytes: the manifest, the versions in it and the signature
// file. No crash, no hang, and the readers keep their invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The development key: a well-formed key, so decoded signatures reach the verification itself.
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkJEMzE0OTgwQ0NGMjhEClJXU044c3lBU1RHOUF0VVppbG4wK1BF"
    "UU1ML3"
    "ZTcmlSQlV4SVBUMVVIT3duVTFtR1pXNHlWV2lqCg==";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trovana::updater;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Versions: whatever parses writes back as itself and compares equal to its own re-reading.
  if (auto v = Version::parse(input)) {
    check(v->to_string() == input);
    auto again = Version::parse(v->to_string());
    check(again && *again == *v && !(*again < *v));
  }
  (void)strip_v(input);
  (void)is_rfc3339(input);
  (void)check_url(input);

  // Manifests.
  if (auto doc = trovana::json::parse_strict(input)) {
    if (auto m = parse_manifest(*doc)) {
      auto entry = select_entry(*m, platform_keys(kPlatformOs, kArch, kBundleType));
      if (entry) check(check_url(entry->url).has_value());
    }
  }

  // Signature files, given whole (as base64) and as the signature of the input itself.
  const std::string sig_b64 = trovana::crypto::base64_encode(input);
  if (auto sig = minisign::decode_signature(sig_b64)) {
    // A signature file cannot sign itself: nobody can make one without the development secret key
    // that also covers its own bytes.
    check(!minisign::verify_release(kKey, sig_b64, input, "1.59.0").has_value());
  }
  (void)minisign::decode_public_key(sig_b64);
  (void)minisign::check_signed_version(input, "1.59.0");
  return 0;
}
