// Serving every embedded file once through the embedded provider, against a plain brotli decode
// of the same compressed bytes (the library's one-shot decoder into a buffer of the exact
// decoded size, the least work any decode can do).
//
//   bench_assets               alternate the two in-process; print the median time per file and
//                              the ratio provider / plain per round
//   bench_assets provider N    N passes through the provider only (for timing whole processes)
//   bench_assets plain N       N passes of the plain decode only
#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets/embedded.hpp"

namespace {

using trovana::assets::AssetPath;
using Clock = std::chrono::steady_clock;

struct Entry {
  AssetPath path;
  std::string_view compressed;
  std::size_t size;
};

std::vector<Entry> entries() {
  std::vector<Entry> out;
  for (const auto& f : trovana::assets::embedded_asset_table().files) {
    const auto decoded = trovana::assets::brotli_decode(f.compressed);
    if (!decoded) {
      std::fprintf(stderr, "cannot decode %.*s\n", static_cast<int>(f.path.size()), f.path.data());
      std::exit(1);
    }
    out.push_back({AssetPath(f.path), f.compressed, decoded->size()});
  }
  return out;
}

// Keeps the optimiser from dropping the work.
volatile std::size_t g_sink;

void provider_pass(trovana::assets::AssetProvider& provider, const std::vector<Entry>& files) {
  std::size_t total = 0;
  for (const auto& e : files) {
    const auto bytes = provider.get(e.path);
    total += bytes ? bytes->size() : 0;
  }
  g_sink = total;
}

void plain_pass(const std::vector<Entry>& files, std::string& buffer) {
  std::size_t total = 0;
  for (const auto& e : files) {
    buffer.resize(e.size);
    std::size_t size = e.size;
    if (BrotliDecoderDecompress(
            e.compressed.size(), reinterpret_cast<const std::uint8_t*>(e.compressed.data()), &size,
            reinterpret_cast<std::uint8_t*>(buffer.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
      std::abort();
    }
    total += size;
  }
  g_sink = total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const auto files = entries();
  auto provider = trovana::assets::make_embedded_provider();
  std::string buffer;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

  if (mode == "provider") {
    for (int i = 0; i < passes; ++i) provider_pass(*provider, files);
    return 0;
  }
  if (mode == "plain") {
    for (int i = 0; i < passes; ++i) plain_pass(files, buffer);
    return 0;
  }

  // In-process: rounds of `inner` passes each, the two alternating, ratio taken round by round.
  constexpr int kRounds = 31;
  constexpr int kInner = 20;
  std::vector<double> provider_us, plain_us, ratios;
  provider_pass(*provider, files);
  plain_pass(files, buffer);
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < kInner; ++i) provider_pass(*provider, files);
    auto t1 = Clock::now();
    for (int i = 0; i < kInner; ++i) plain_pass(files, buffer);
    auto t2 = Clock::now();
    const double a = std::chrono::duration<double, std::micro>(t1 - t0).count() / (kInner * files.size());
    const double b = std::chrono::duration<double, std::micro>(t2 - t1).count() / (kInner * files.size());
    provider_us.push_back(a);
    plain_us.push_back(b);
    ratios.push_back(a / b);
  }
  std::size_t compressed = 0, decoded = 0;
  for (const auto& e : files) {
    compressed += e.compressed.size();
    decoded += e.size;
  }
  std::printf("%zu files, %zu bytes compressed, %zu decoded; %d rounds of %d passes\n", files.size(),
              compressed, decoded, kRounds, kInner);
  std::printf("per file: provider %.2f us, plain decode %.2f us (medians)\n", median(provider_us),
              median(plain_us));
  std::sort(ratios.begin(), ratios.end());
  std::printf("provider / plain: median %.3f, min %.3f, max %.3f\n", ratios[ratios.size() / 2],
              ratios.front(), ratios.back());
  return 0;
}
