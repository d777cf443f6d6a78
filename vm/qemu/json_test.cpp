/*
 * Checks the JSON reader and the quoting by feeding them fixed texts. Accepted texts are compared
 * through the lookups and the tree's own fields, and refused ones must give -126 and leave an
 * absent value. The nesting limit is tried on both sides, and quoted texts are parsed again to
 * show that the two directions agree.
 */
#include "vm/qemu/json.h"

#include <gtest/gtest.h>

namespace {

TEST(Json, ReadsQmpMessages) {
  JSON_VALUE v;
  ASSERT_EQ(parse_json(
                "{\"timestamp\": {\"seconds\": 1799080609, \"microseconds\": 185103}, "
                "\"event\": \"GUEST_PANICKED\", \"data\": {\"action\": \"pause\"}}\r\n",
                v),
            0);
  EXPECT_EQ(v["event"].string_or(""), "GUEST_PANICKED");
  EXPECT_EQ(v["timestamp"]["seconds"].number_or(0), 1799080609.0);
  // Compared as text, since numbers keep their spelling beside the double.
  EXPECT_EQ(v["timestamp"]["microseconds"].text, "185103");
  EXPECT_EQ(v["data"]["action"].string_or(""), "pause");
  EXPECT_FALSE(v["id"].present());
  // Three steps deep, the last one into a string: a lookup in something that is no object gives
  // the absent value instead of failing.
  EXPECT_FALSE(v["data"]["action"]["deeper"].present());

  // Parses into the same v on purpose: the members of the first message must be gone.
  ASSERT_EQ(parse_json("{\"return\": {\"status\": \"running\", \"singlestep\": false, "
                       "\"running\": true}, \"id\": 2}",
                       v),
            0);
  EXPECT_TRUE(v["return"]["running"].bool_or(false));
  // The fallback is the opposite of the expected value, so a member that is missing or of another
  // kind would fail the test.
  EXPECT_FALSE(v["return"]["singlestep"].bool_or(true));
  EXPECT_EQ(v["id"].text, "2");
}

TEST(Json, ReadsEveryKindOfValue) {
  JSON_VALUE v;
  ASSERT_EQ(parse_json(" [null, true, false, -0.5e+2, 0, \"\", [], {}, [[1]]] ", v), 0);
  ASSERT_EQ(v.kind, JSON_VALUE::ARRAY);
  ASSERT_EQ(v.items.size(), 9u);
  EXPECT_EQ(v.items[0].kind, JSON_VALUE::NUL);
  EXPECT_TRUE(v.items[1].bool_or(false));
  EXPECT_FALSE(v.items[2].bool_or(true));
  // -0.5e+2 is -0.5 times 100; the next line shows that the spelling survives beside the value.
  EXPECT_EQ(v.items[3].number_or(0), -50.0);
  EXPECT_EQ(v.items[3].text, "-0.5e+2");
  EXPECT_EQ(v.items[4].number_or(1), 0.0);
  EXPECT_TRUE(v.items[5].is_string());
  EXPECT_EQ(v.items[6].kind, JSON_VALUE::ARRAY);
  EXPECT_TRUE(v.items[7].is_object());
  EXPECT_EQ(v.items[8].items[0].items[0].number_or(0), 1.0);
  // A member asked of what is no object is absent.
  EXPECT_FALSE(v["x"].present());
}

TEST(Json, ResolvesStringEscapes) {
  struct CASE {
    const char* json;
    // A std::string and not a char pointer, because one case holds a zero byte; its length of 3 is
    // given explicitly for the same reason.
    std::string value;
  } cases[] = {
      {"\"a\\\"b\\\\c\\/d\"", "a\"b\\c/d"},
      {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
      {"\"\\u0041\\u00e9\\u20ac\"", "A\xc3\xa9\xe2\x82\xac"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {"\"a\\u0000b\"", std::string("a\0b", 3)},
      {"\"\xc3\xa9 raw\"", "\xc3\xa9 raw"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.json);
    JSON_VALUE v;
    ASSERT_EQ(parse_json(c.json, v), 0);
    EXPECT_EQ(v.text, c.value);
  }
}

TEST(Json, RefusesWhatIsNoJson) {
  // Among them are trailing commas, leading zeros, numbers cut short, unknown escapes, surrogates
  // without a partner, a raw tab inside a string and a second value after the first.
  const char* cases[] = {
      "",            "   ",          "{",           "}",             "{\"a\" 1}",   "{\"a\": 1,}",
      "[1,]",        "[1 2]",        "{1: 2}",      "tru",           "nul",         "01",
      "1.",          "-",            "1e",          ".5",            "+1",          "\"open",
      "\"a\\x\"",    "\"\\u12\"",    "\"\\ud800\"", "\"\\udc00\"",   "\"\\ud800\\u0041\"",
      "\"tab\there\"", "{} {}",     "[1] x",       "{\"a\":}",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    JSON_VALUE v;
    // Set to a present kind beforehand, so that the check below proves parse_json cleared it and
    // not that it was never touched.
    v.kind = JSON_VALUE::NUL;
    EXPECT_EQ(parse_json(c, v), -126);
    EXPECT_FALSE(v.present());
  }
}

TEST(Json, NestsOnlyToItsLimit) {
  // 64 brackets are the deepest nesting accepted and 65 the first refused; both texts are closed
  // properly, so depth alone decides.
  std::string at_limit(json_depth_limit, '['), beyond(json_depth_limit + 1, '[');
  at_limit += std::string(json_depth_limit, ']');
  beyond += std::string(json_depth_limit + 1, ']');
  JSON_VALUE v;
  EXPECT_EQ(parse_json(at_limit, v), 0);
  EXPECT_EQ(parse_json(beyond, v), -126);
  // Far beyond: refused without exhausting the stack.
  EXPECT_EQ(parse_json(std::string(1000000, '['), v), -126);
}

TEST(Json, QuotedTextsReadBackAsThemselves) {
  // The text with the zero byte needs its length of 4, or it would end after \x1f.
  const std::string texts[] = {"", "plain", "savevm quirn_12", "q\"uote\\back", "line\nend\r\t",
                               std::string("\x01\x1f\0z", 4), "\xc3\xa9"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    JSON_VALUE v;
    ASSERT_EQ(parse_json(json_quote(t), v), 0);
    EXPECT_EQ(v.text, t);
  }
  EXPECT_EQ(json_quote("a\"b\n\x01"), "\"a\\\"b\\n\\u0001\"");
}

}  // namespace
