/*
 * Tests embedded_meta, which takes the optional text of the embedded bundle's metadata file and
 * the application version and returns a BundleMeta of version and creation time. Only one JSON
 * object is taken, holding a string bundleVersion and a createdAt of exact millisecond UTC shape;
 * any other input, a missing file included, yields the fallback built from the application
 * version.
 */
#include <gtest/gtest.h>

#include "plugin/ota/model.hpp"

namespace trovana::ota {
namespace {

TEST(EmbeddedMeta, ReadsTheTwoMembersOrFallsBackSilently) {
  // The fallback is the application version with "+embedded" appended and an empty creation time,
  // so 1.58.0 gives 1.58.0+embedded.
  const BundleMeta fallback{"1.58.0+embedded", ""};
  struct Case {
    std::optional<std::string> file;
    BundleMeta expected;
  };
  // Every refused case expects the whole fallback, never a half-read record: a duplicate key, text
  // after the object, a null or mistyped member and any change to the time's shape all count as
  // unreadable.
  const Case cases[] = {
      // This build's file, with the members start-up ignores.
      {R"({"bundleVersion":"1.58.0+local","appVersion":"1.58.0","commit":null,"createdAt":"2026-10-09T14:45:00.031Z","builtAt":"2026-10-09T14:45:00.048Z","nativeApiLevel":2})",
       {"1.58.0+local", "2026-10-09T14:45:00.031Z"}},
      // Only the shape of the time counts, not the calendar.
      {R"({"bundleVersion":"x","createdAt":"2025-13-45T99:99:99.999Z"})", {"x", "2025-13-45T99:99:99.999Z"}},
      {std::nullopt, fallback},
      {"", fallback},
      {"not json", fallback},
      {R"(["bundleVersion","createdAt"])", fallback},
      {R"({"bundleVersion":1,"createdAt":"2026-10-09T14:45:00.031Z"})", fallback},
      {R"({"createdAt":"2026-10-09T14:45:00.031Z"})", fallback},
      {R"({"bundleVersion":"1.0.0"})", fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":null})", fallback},
      {R"({"bundleVersion":"1.0.0","bundleVersion":"2.0.0","createdAt":"2026-10-09T14:45:00.031Z"})",
       fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":"2026-10-09T14:45:00.031Z"} {})", fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":"2025-03-09T08:05:00Z"})", fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":"2026-10-09T14:45:00.031"})", fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":"2026-10-09 14:45:00.031Z"})", fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":"2026-10-09T14:45:00.031Z "})", fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":"2026-1a-09T14:45:00.031Z"})", fallback},
  };
  // The message carries the file text, or "(missing)" for an absent file, so a failing case can be
  // picked out.
  for (const auto& c : cases) {
    EXPECT_EQ(embedded_meta(c.file, "1.58.0"), c.expected) << c.file.value_or("(missing)");
  }
}

TEST(EmbeddedMeta, FallbackFollowsTheApplicationVersion) {
  EXPECT_EQ(embedded_meta(std::nullopt, "2.3.0"), (BundleMeta{"2.3.0+embedded", ""}));
}

}  // namespace
}  // namespace trovana::ota
