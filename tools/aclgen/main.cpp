// aclgen: resolves the permission manifests and capabilities into the compiled-in grant table.
//   aclgen -o grant_table.cpp -m manifest.json... -c capability.json...
// Any inconsistency in the data files (unknown permission, cycle, bad field) stops the build.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "aclgen/resolve.hpp"
#include "common/fs.hpp"

int main(int argc, char** argv) {
  using namespace trovana;
  std::string out;
  std::vector<aclgen::Manifest> manifests;
  std::vector<aclgen::Capability> capabilities;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Each flag must be followed by a value, so a trailing flag or any unknown argument prints the
    // usage and exits with 2; data and file errors exit with 1 instead.
    if (i + 1 >= argc || (flag != "-o" && flag != "-m" && flag != "-c")) {
      fmt::print(stderr, "usage: aclgen -o OUT.cpp [-m MANIFEST.json]... [-c CAPABILITY.json]...\n");
      return 2;
    }
    std::string file = argv[++i];
    if (flag == "-o") {
      // A repeated -o keeps the last path, and the output file is not read here.
      out = file;
      continue;
    }
    // Inputs are read and parsed in command-line order, and the first bad file stops the run with
    // its name in the message.
    auto text = fs::read_file(file);
    if (!text) {
      fmt::print(stderr, "aclgen: {}: {}\n", file, text.error());
      return 1;
    }
    if (flag == "-m") {
      auto m = aclgen::parse_manifest(*text);
      if (!m) {
        fmt::print(stderr, "aclgen: {}: {}\n", file, m.error());
        return 1;
      }
      manifests.push_back(std::move(*m));
    } else {
      auto c = aclgen::parse_capability(*text);
      if (!c) {
        fmt::print(stderr, "aclgen: {}: {}\n", file, c.error());
        return 1;
      }
      capabilities.push_back(std::move(*c));
    }
  }
  // The missing -o is found only after every input has parsed.
  if (out.empty()) {
    fmt::print(stderr, "aclgen: no output file given (-o)\n");
    return 2;
  }
  // Resolution sees all manifests at once, so a capability may name a service whose manifest comes
  // later on the command line.
  auto resolved = aclgen::resolve(manifests, capabilities);
  if (!resolved) {
    fmt::print(stderr, "aclgen: {}\n", resolved.error());
    return 1;
  }
  // Nothing is written unless every input parsed and resolved.
  auto st = fs::write_file_atomic(out, out + ".tmp", aclgen::emit_cpp(*resolved));
  if (!st) {
    fmt::print(stderr, "aclgen: {}: {}\n", out, st.error());
    return 1;
  }
  return 0;
}
