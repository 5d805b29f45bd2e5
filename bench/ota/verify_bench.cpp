// Verifies one bundle directory the way a start does, so the whole process can be timed against
// `sha256sum` over the same files. Usage: ota_verify_bench BUNDLE_DIR PUBLIC_KEY_BASE64 [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plugin/ota/verify.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BUNDLE_DIR PUBLIC_KEY_BASE64 [ROUNDS]\n", argv[0]);
    return 2;
  }
  int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  std::size_t pages = 0;
  for (int i = 0; i < rounds; ++i) {
    auto verified = trovana::ota::verify_bundle(argv[1], argv[2]);
    if (!verified) {
      std::fprintf(stderr, "%s\n", verified.error().c_str());
      return 1;
    }
    pages = verified->page_policy.size();
  }
  std::printf("verified, %zu pages\n", pages);
  return 0;
}
