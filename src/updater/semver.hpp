#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) with a total order: precedence as Semantic
// Versioning 2.0.0 defines it, and where that is equal, build metadata compared identifier by
// identifier, so that two versions compare equal exactly when they are written alike.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace trovana::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers; empty: a release
  std::vector<std::string> build;  // build metadata identifiers

  [[nodiscard]] static Result<Version> parse(std::string_view text);
  [[nodiscard]] std::string to_string() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// The text with every leading `v` removed ("vv1.2.3" -> "1.2.3").
[[nodiscard]] std::string_view strip_v(std::string_view text);

}  // namespace trovana::updater
