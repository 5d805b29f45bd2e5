// Round trip of a trivial granted command through the command bridge (key check, permission check,
// service, reply) against a bare postMessage round trip with no check, in the same program and the
// same page. Alternates batches of both kinds; prints per-call medians and their ratio.
//
//   xvfb-run -a build/test/bench/shell/bench_bridge [calls]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "e2e/harness.hpp"

using namespace trovana;

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int batch = 100;
  int batches = std::max(1, calls / batch);
  if (!std::getenv("TROVANA_BINARY_DIR")) setenv("TROVANA_BINARY_DIR", BENCH_BINARY_DIR, 0);
  auto p = e2e::Program::start();
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().c_str());
    return 1;
  }
  if (auto r = (*p)->wait_ready(); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  if (auto r = (*p)->request(json::Json{{"op", "echo_handler"}}); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  // Per-call means of each batch, bridge and bare in turn; the page's clock measures.
  auto r = (*p)->eval(fmt::format(R"(
      const bare = window.webkit.messageHandlers.trovanaEcho;
      const bridged = [], plain = [];
      for (let i = 0; i < 20; i++) {{ await window.trovana.invoke('plugin:app|version'); await bare.postMessage('x'); }}
      for (let b = 0; b < {0}; b++) {{
        let t = performance.now();
        for (let i = 0; i < {1}; i++) await window.trovana.invoke('plugin:app|version');
        bridged.push((performance.now() - t) / {1});
        t = performance.now();
        for (let i = 0; i < {1}; i++) await bare.postMessage('x');
        plain.push((performance.now() - t) / {1});
      }}
      return {{bridged, plain}};)",
                                  batches, batch),
                      "main", std::chrono::minutes(10));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  auto bridged = (*r)["bridged"].get<std::vector<double>>();
  auto plain = (*r)["plain"].get<std::vector<double>>();
  std::vector<double> ratios;
  for (std::size_t i = 0; i < bridged.size(); ++i) ratios.push_back(bridged[i] / plain[i]);
  double mb = median(bridged), mp = median(plain);
  std::printf("calls %d each, in %d alternating batches of %d\n", batches * batch, batches, batch);
  std::printf("bridge round trip  median %.1f us per call\n", mb * 1000);
  std::printf("bare postMessage   median %.1f us per call\n", mp * 1000);
  std::printf("ratio of medians   %.2f\n", mb / mp);
  std::printf("median batch ratio %.2f (min %.2f, max %.2f)\n", median(ratios),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}
