/*
 * Tests the strict JSON parser and ObjectReader: key order kept on dump, duplicate keys refused at
 * any depth with the key named, malformed, trailing or overly deep input refused, and typed field
 * reads with their errors.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace trovana::json {
namespace {

TEST(ParseStrict, KeepsKeyOrderAndRefusesDuplicatesAtAnyDepth) {
  auto ok = parse_strict(R"({"b":1,"a":{"y":2,"x":3}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->dump(), R"({"b":1,"a":{"y":2,"x":3}})");

  // Duplicates are caught inside a nested object and inside an object within an array, even when
  // the second value is null.
  for (const char* text : {R"({"a":1,"a":2})", R"({"o":{"k":1,"k":1}})", R"([{"z":1,"z":null}])"}) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find("duplicate field `"), std::string::npos) << r.error();
  }
  EXPECT_EQ(parse_strict(R"({"a":1,"a":2})").error(), "duplicate field `a`");
}

TEST(ParseStrict, RejectsMalformedTrailingAndTooDeepInput) {
  for (const char* text : {"", "{", "{} x", "[1,]", "nul", "\"unterminated", "{\"a\" 1}"}) {
    EXPECT_FALSE(parse_strict(text)) << text;
  }
  // 10000 nested arrays exceed the depth limit, while 100 are accepted.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  auto r = parse_strict(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("nested deeper"), std::string::npos);
  EXPECT_TRUE(parse_strict(std::string(100, '[') + std::string(100, ']')));
}

TEST(ObjectReader, TypedFieldsAndTheirErrors) {
  auto doc = parse_strict(R"({"s":"x","n":5,"neg":-1,"frac":1.5,"big":4294967296,"t":true,"nul":null})");
  ASSERT_TRUE(doc);
  auto r = ObjectReader::of(*doc);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->string("s").value(), "x");
  EXPECT_EQ(r->string("missing").error(), "missing field `missing`");
  EXPECT_FALSE(r->string("n"));
  EXPECT_EQ(r->u32("n").value(), 5u);
  EXPECT_FALSE(r->u32("neg"));
  EXPECT_FALSE(r->u32("frac"));
  // 4294967296 is 2^32, one past the u32 range, so only u64 reads it.
  EXPECT_FALSE(r->u32("big"));
  EXPECT_EQ(r->u64("big").value(), 4294967296u);
  EXPECT_FALSE(r->u64("s"));
  // A null field reads as absent for optional_string, while optional_u32 still errors on a wrong
  // type.
  EXPECT_FALSE(r->optional_string("nul").value().has_value());
  EXPECT_FALSE(r->optional_u32("absent").value().has_value());
  EXPECT_FALSE(r->optional_u32("frac"));
  EXPECT_TRUE(r->boolean("t").value());
  // boolean_or falls back to the default for null but errors on a string.
  EXPECT_TRUE(r->boolean_or("nul", true).value());
  EXPECT_FALSE(r->boolean_or("s", true));
  EXPECT_FALSE(ObjectReader::of(Json::array()));
}

}  // namespace
}  // namespace trovana::json
